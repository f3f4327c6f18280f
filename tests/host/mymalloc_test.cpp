/*
 * Checks an allocator that keeps the sum of all requested sizes in mallocspace and ends the
 * program when memory runs out. That total belongs to the whole process, so tests compare it with
 * its value at their start and free what they took. Failures are forced with mymalloc_fail_after
 * inside a child process, because the exit would otherwise end the test run.
 */
#include "host/mymalloc.h"

#include <cstring>
#include <gtest/gtest.h>

#include "tests/support/child.h"

TEST(mymalloc, keeps_the_running_total_of_requested_sizes) {
    long start = mallocspace;
    // A request for zero bytes still yields a block that must be freed, though it adds nothing to
    // the total.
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
    // Shrinking replaces the old size in the total: 200 becomes 10, not 210.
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
        // With 1, the very next allocation fails; a resize counts as one too, as the test below
        // shows.
        mymalloc_fail_after(1);
        mymalloc(40000);
        std::printf("not reached %ld\n", before);
    });
    EXPECT_EQ(r.exit_code, 1);
    std::string expected = "\aOut of memory in mymalloc\n try to alloc 40000 bytes\nmallocspace = ";
    ASSERT_EQ(r.out.substr(0, expected.size()), expected);
    EXPECT_EQ(r.out.find("not reached"), std::string::npos);
    EXPECT_NE(r.out.find(" \n"), std::string::npos);
}

TEST(mymalloc, failed_resize_is_a_fatal_error) {
    ChildResult r = run_in_child([] {
        void *p = mymalloc(10);
        mymalloc_fail_after(1);
        myrealloc(p, 20);
    });
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "\aFatal error: Out of memory in realloc\n");
}
