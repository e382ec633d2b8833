#pragma once
// What the test hosts share: one printed line per finding ("ok", "FAIL" or "note") with a count
// of the failures, and the framework's state chunk as the VST3 and CLAP bindings write it:
// NUL-separated tokens, a program entry, state keys and then parameters by symbol, each section
// between markers, ended by 0xfe. A host-side test can rewrite a key and load the chunk again.
// A check named CHECK-decimal-comma runs CHECK in a locale whose decimal point is a comma, as a
// host built on Qt runs after its setlocale(LC_ALL, "") at start-up.
#include "DecimalCommaLocale.hpp"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace kelvora_host {

inline int failures = 0;

inline void check(bool condition, const std::string& what)
{
    std::printf("%s %s\n", condition ? "ok  " : "FAIL", what.c_str());
    std::fflush(stdout);
    if (!condition)
        ++failures;
}

inline void note(const std::string& what)
{
    std::printf("note %s\n", what.c_str());
}

// The check a command-line name asks for, after switching the locale for a -decimal-comma name.
inline std::string checkInLocale(const std::string& name)
{
    const std::string suffix = "-decimal-comma";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return name;
    check(kelvora_test::useDecimalCommaLocale(), "running in a locale with a decimal comma (es_ES.UTF-8)");
    return name.substr(0, name.size() - suffix.size());
}

struct StateChunk {
    std::vector<std::pair<std::string, std::string>> states;     // in stored order
    std::vector<std::pair<std::string, std::string>> parameters; // symbol -> text
    std::string program;                                          // empty: no program entry
    bool terminated = false;                                      // the 0xfe end mark was seen

    static StateChunk parse(const std::string& bytes)
    {
        StateChunk chunk;
        std::vector<std::string> tokens;
        std::string current;
        for (const char c : bytes) {
            if (c == '\xfe') {
                chunk.terminated = true;
                break;
            }
            if (c == '\0') {
                tokens.push_back(current);
                current.clear();
            } else {
                current += c;
            }
        }
        char section = 'n';
        for (size_t i = 0; i < tokens.size(); ++i) {
            const std::string& t = tokens[i];
            if (t == "__dpf_state_begin__") { section = 's'; continue; }
            if (t == "__dpf_state_end__") { section = 'n'; continue; }
            if (t == "__dpf_parameters_begin__") { section = 'p'; continue; }
            if (t == "__dpf_parameters_end__") { section = 'n'; continue; }
            const std::string value = i + 1 < tokens.size() ? tokens[i + 1] : std::string();
            if (t == "__dpf_program__")
                chunk.program = value;
            else if (section == 's')
                chunk.states.emplace_back(t, value);
            else if (section == 'p')
                chunk.parameters.emplace_back(t, value);
            ++i;
        }
        return chunk;
    }

    std::string serialise() const
    {
        std::string text;
        auto add = [&text](const std::string& token) {
            text += token;
            text += '\0';
        };
        if (!program.empty()) {
            add("__dpf_program__");
            add(program);
        }
        add("__dpf_state_begin__");
        for (const auto& [key, value] : states) {
            add(key);
            add(value);
        }
        add("__dpf_state_end__");
        if (!parameters.empty()) {
            add("__dpf_parameters_begin__");
            for (const auto& [symbol, value] : parameters) {
                add(symbol);
                add(value);
            }
            add("__dpf_parameters_end__");
        }
        text += '\xfe';
        text += '\0';
        return text;
    }

    std::string state(const std::string& key) const
    {
        for (const auto& [k, v] : states)
            if (k == key)
                return v;
        return {};
    }

    void setState(const std::string& key, const std::string& value)
    {
        for (auto& [k, v] : states)
            if (k == key) {
                v = value;
                return;
            }
        states.emplace_back(key, value);
    }
};

} // namespace kelvora_host
