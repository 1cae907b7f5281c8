#pragma once

#include <boost/function.hpp>

class Application;

// What the entry point calls; tests replace the pieces to watch the order of the calls.
struct ProgramParts {
    boost::function<Application*(int&, char**)> create_application;
    boost::function<bool()> global_init;
    boost::function<void()> global_cleanup;
};

// The whole life of the process around the application object; returns the exit code.
int RunProgram(int& argc, char** argv, const ProgramParts& parts);
