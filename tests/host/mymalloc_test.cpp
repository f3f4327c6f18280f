#include "host/mymalloc.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "tests/support/child.h"

TEST(mymalloc, keeps_the_running_total_of_requested_sizes) {
    long start = mallocspace;
    void *zero = mymalloc(0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(mallocspace, start);
    char *a = static_cast<char *>(mymalloc(100));
    void *b = mymalloc(50);
    EXPECT_EQ(mallocspace - start, 150);
    myfree(a);
    EXPECT_EQ(mallocspace - start, 50);
    myfree(b);
    myfree(zero);
    EXPECT_EQ(mallocspace, start);
}

TEST(mymalloc, realloc_keeps_contents_and_adjusts_the_total) {
    long start = mallocspace;
    char *a = static_cast<char *>(mymalloc(100));
    for (int i = 0; i < 100; i++) a[i] = static_cast<char>(i);
    a = static_cast<char *>(myrealloc(a, 200));
    EXPECT_EQ(mallocspace - start, 200);
    for (int i = 0; i < 100; i++) ASSERT_EQ(a[i], static_cast<char>(i));
    a = static_cast<char *>(myrealloc(a, 10));
    EXPECT_EQ(mallocspace - start, 10);
    myfree(a);
    EXPECT_EQ(mallocspace, start);
}

TEST(mymalloc, blocks_are_aligned_for_any_type) {
    for (std::size_t size : {1u, 3u, 8u, 17u, 4096u}) {
        void *p = mymalloc(size);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(p) % alignof(std::max_align_t), 0u);
        myfree(p);
    }
}

TEST(mymalloc, failed_allocation_reports_size_and_total_before_it) {
    ChildResult r = run_in_child([] {
        void *held = mymalloc(1000);
        (void)held;
        long before = mallocspace;
        mymalloc_fail_after(1);
        mymalloc(40000);
        std::printf("not reached %ld\n", before);
    });
    EXPECT_EQ(r.exit_code, 1);
    std::string expected = "\aOut of memory in mymalloc\n try to alloc 40000 bytes\nmallocspace = ";
    ASSERT_EQ(r.err.substr(0, expected.size()), expected);
    EXPECT_EQ(r.err, expected + std::to_string(1000) + " \n");
    EXPECT_EQ(r.out, "") << "the report is on standard error only";
}

// The report's figure is the tracked total at the failure, to the byte: what
// is held counts, what was given back does not, nor the block asked for.
TEST(mymalloc, failed_allocation_reports_the_exact_total_held) {
    long base = mallocspace; // what the child starts with
    ChildResult r = run_in_child([] {
        void *gone = mymalloc(1000);
        void *held = mymalloc(234);
        void *grown = myrealloc(mymalloc(10), 4096);
        myfree(gone);
        (void)held;
        (void)grown;
        mymalloc_fail_after(1);
        mymalloc(77);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "\aOut of memory in mymalloc\n try to alloc 77 bytes\nmallocspace = " +
                         std::to_string(base + 234 + 4096) + " \n");
    EXPECT_EQ(r.out, "");
}

TEST(mymalloc, failed_resize_is_a_fatal_error) {
    ChildResult r = run_in_child([] {
        void *p = mymalloc(10);
        mymalloc_fail_after(1);
        myrealloc(p, 20);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "\aFatal error: Out of memory in realloc\n");
    EXPECT_EQ(r.out, "");
}
