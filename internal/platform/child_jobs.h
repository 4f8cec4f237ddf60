#pragma once
// Programs this process starts never outlive it, even when it is killed. On Windows
// the process puts itself into a job object that kills every process of the job
// when its last handle closes (the process's end); the programs it starts inherit
// the job. Here RunProgram gives each program a parent-death signal, so nothing
// needs doing at start.

namespace corvane::platform {

// Called once at program start. False when the job could not be set up (a process
// already in a job that allows no nesting, before Windows 8): programs then run
// as before.
bool EndChildrenWithThisProcess();

}  // namespace corvane::platform
