#pragma once
// A field of this process's /proc/self/status in kB (VmRSS, VmHWM, ...): the load benchmarks
// report their own resident memory with it. 0 when the field is not there.
#include <fstream>
#include <string>

inline long status_kb(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
    return 0;
}
