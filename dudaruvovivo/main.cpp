#include "common/Application.h"
#include "common/ProgramEntry.h"
#include "common/URLProcessorImpl.h"

int main(int argc, char** argv) {
    ProgramParts parts;
    parts.create_application = &CreateApplication;
    parts.global_init = &URLProcessorImpl::GlobalInit;
    parts.global_cleanup = &URLProcessorImpl::GlobalCleanup;
    return RunProgram(argc, argv, parts);
}
