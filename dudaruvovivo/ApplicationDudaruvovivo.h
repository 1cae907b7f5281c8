#pragma once

#include "common/Application.h"

// The screenshot tool's application: the run loop and its own parts of start-up.
class ApplicationDudaruvovivo : public Application {
    Q_OBJECT
public:
    ApplicationDudaruvovivo(int& argc, char** argv);

    int Run() override;

public Q_SLOTS:
    void StopAndQuit() override;
};
