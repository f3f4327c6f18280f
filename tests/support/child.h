// Runs code that may end the program (fatal errors, exits) in a child
// process, with its standard output and standard error captured and its
// standard input fed.
#pragma once
#include <functional>
#include <string>

struct ChildResult {
    int exit_code;   // exit status, or 128 + signal when killed
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
};

ChildResult run_in_child(const std::function<void()> &body, const std::string &input = "");
