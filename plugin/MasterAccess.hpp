#pragma once
// The editor's direct view of the DSP object. The editor runs in the same process and reads
// the instance through these three calls instead of waiting for parameter and state traffic.
// Texts are returned by value; the calls never write into the DSP object.
#include "DistrhoPlugin.hpp"

#include <cstdint>
#include <string>

namespace kelvora {

class MasterAccess : public DISTRHO::Plugin
{
public:
    MasterAccess(uint32_t parameterCount, uint32_t programCount, uint32_t stateCount)
        : DISTRHO::Plugin(parameterCount, programCount, stateCount) {}

    // true: the WAV-file page (diagnosis or verification); false: the live channel report.
    virtual std::string readReport(bool fileReport) const = 0;
    // The same text as the state key "info".
    virtual std::string readInfo() const = 0;
    // Any of the 39 parameters, including the values computed on read; 0 past the end.
    virtual float readParameter(uint32_t index) const = 0;

    // The framework hands the editor the instance as an untyped pointer to its Plugin base.
    static MasterAccess* fromInstancePointer(void* instance) noexcept
    {
        return instance != nullptr
            ? static_cast<MasterAccess*>(static_cast<DISTRHO::Plugin*>(instance))
            : nullptr;
    }
};

} // namespace kelvora
