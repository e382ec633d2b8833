// kelvora_clap_host: a minimal CLAP host for tests. It loads the built Kelvora-Master.clap
// the way a CLAP host does (entry, factory, one instance), runs it, and checks what such a
// host meets: the descriptor, a lifecycle in a host that offers no extension at all (in
// particular no latency extension), and a state saved through a stream that takes only a few
// bytes per call and loaded into a fresh instance. Test tooling, not shipped.
#include "clap/entry.h"
#include "clap/events.h"
#include "clap/ext/latency.h"
#include "clap/ext/params.h"
#include "clap/ext/state.h"
#include "clap/host.h"
#include "clap/plugin-factory.h"
#include "clap/plugin.h"
#include "clap/process.h"

#include "HostChecks.hpp"
#include "ParameterTable.hpp"
#include "RestoredSettings.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using kelvora_host::check;
using kelvora_host::failures;
using kelvora_host::StateChunk;

// The host side of one instance: no extension is offered unless `offerLatency` is set.
struct Host {
    // The plug-in is given the address of this member and keeps to it, so a Host has to stay in
    // place and outlive its Instance.
    clap_host_t clap{};
    bool offerLatency = false;
    int latencyChanges = 0;
    clap_host_latency_t latency{};

    Host()
    {
        clap.clap_version = CLAP_VERSION;
        // The callbacks are plain function pointers and cannot capture anything; this pointer is
        // their only way back to the object.
        clap.host_data = this;
        clap.name = "kelvora-clap-test-host";
        clap.vendor = "Kelvora";
        clap.url = "";
        clap.version = "1";
        clap.get_extension = [](const clap_host_t* h, const char* id) -> const void* {
            Host* self = static_cast<Host*>(h->host_data);
            if (self->offerLatency && std::strcmp(id, CLAP_EXT_LATENCY) == 0)
                return &self->latency;
            return nullptr;
        };
        // Requests from the plug-in are accepted and dropped: nothing here restarts it or calls
        // back in answer.
        clap.request_restart = [](const clap_host_t*) {};
        clap.request_process = [](const clap_host_t*) {};
        clap.request_callback = [](const clap_host_t*) {};
        // Counts the reports instead of reading the new latency; the lifecycle check only needs to
        // know that one arrived.
        latency.changed = [](const clap_host_t* h) { ++static_cast<Host*>(h->host_data)->latencyChanges; };
    }
};

// Parameter events given to the plug-in outside processing (params flush).
struct EventList {
    // `in.get` hands out pointers into this vector, so nothing may be added while the plug-in is
    // reading the list.
    std::vector<clap_event_param_value_t> events;
    clap_input_events_t in{};
    clap_output_events_t out{};

    EventList()
    {
        // The list stores its own address as context, so a copy would still read the events of the
        // original.
        in.ctx = this;
        in.size = [](const clap_input_events_t* l) {
            return static_cast<uint32_t>(static_cast<const EventList*>(l->ctx)->events.size());
        };
        in.get = [](const clap_input_events_t* l, uint32_t i) -> const clap_event_header_t* {
            return &static_cast<const EventList*>(l->ctx)->events[i].header;
        };
        out.ctx = this;
        // Events sent by the plug-in are discarded, but true tells it they were taken.
        out.try_push = [](const clap_output_events_t*, const clap_event_header_t*) { return true; };
    }

    void add(clap_id id, double value)
    {
        // Zero initialisation leaves the flags and the cookie empty, so the plug-in has to find
        // the parameter by its id.
        clap_event_param_value_t e{};
        e.header.size = sizeof e;
        e.header.time = 0;
        e.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        e.header.type = CLAP_EVENT_PARAM_VALUE;
        e.param_id = id;
        // In CLAP, -1 in these four fields is a wildcard: the value applies to the whole plug-in,
        // not to a single note, port, channel or key.
        e.note_id = -1;
        e.port_index = -1;
        e.channel = -1;
        e.key = -1;
        e.value = value;
        events.push_back(e);
    }
};

// Holds the loaded library and its entry point. The factory, the descriptors and the code of every
// instance live in that library, so a Module must outlive each Instance made from it.
class Module
{
public:
    // Any failure leaves `factory` null, which is what main tests before it runs a check.
    explicit Module(const std::string& path)
    {
        // RTLD_NOW resolves the functions at load time, so a missing one fails here and not in the
        // middle of a check; RTLD_LOCAL keeps the library's symbols out of later lookups.
        handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
            return;
        entry = static_cast<const clap_plugin_entry_t*>(dlsym(handle, "clap_entry"));
        if (entry == nullptr || !entry->init(path.c_str())) {
            // An entry whose init failed must not get a deinit, and the destructor goes by this
            // pointer.
            entry = nullptr;
            return;
        }
        factory = static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    }
    ~Module()
    {
        // deinit is code inside the library, so it has to run before dlclose unmaps it.
        if (entry != nullptr)
            entry->deinit();
        if (handle != nullptr)
            dlclose(handle);
    }
    const clap_plugin_descriptor_t* descriptor() const
    {
        // Only the first plug-in of the factory is used; null covers both a failed load and an
        // empty factory.
        return factory != nullptr && factory->get_plugin_count(factory) > 0 ? factory->get_plugin_descriptor(factory, 0)
                                                                           : nullptr;
    }
    const clap_plugin_factory_t* factory = nullptr;

private:
    void* handle = nullptr;
    const clap_plugin_entry_t* entry = nullptr;
};

// One instance, activated at 48 kHz with blocks of 512 frames.
class Instance
{
public:
    // Follows the order CLAP asks for: create, init, and only then the extensions. After a failure
    // the pointers stay null and `ok` returns false, so callers test it before any other call.
    Instance(const Module& module, Host& host)
    {
        const clap_plugin_descriptor_t* d = module.descriptor();
        if (d == nullptr)
            return;
        plugin = module.factory->create_plugin(module.factory, &host.clap, d->id);
        if (plugin == nullptr || !plugin->init(plugin)) {
            plugin = nullptr;
            return;
        }
        params = static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        state = static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    }
    ~Instance()
    {
        if (plugin == nullptr)
            return;
        // Lets a check leave an instance running: processing is stopped and the plug-in
        // deactivated before it is destroyed.
        if (active)
            deactivate();
        plugin->destroy(plugin);
    }
    bool ok() const { return plugin != nullptr && params != nullptr && state != nullptr; }

    bool activate()
    {
        // Processing starts only if activation succeeded. The upper limit of 512 frames is the
        // block size `process` uses, so the two must change together.
        active = plugin->activate(plugin, 48000.0, 1, 512) && plugin->start_processing(plugin);
        return active;
    }
    void deactivate()
    {
        // Undoes `activate` in reverse, since a plug-in may not be deactivated while it is
        // processing.
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
        active = false;
    }

    // Processes `blocks` blocks of 512 frames of `signal` (frame, channel).
    void process(int blocks, const std::function<float(long, int)>& signal = nullptr)
    {
        // One separate buffer per channel, reached through the pointer arrays below; the vectors
        // are not resized afterwards, so those pointers hold for the whole call.
        std::vector<float> in[2], out[2];
        for (int c = 0; c < 2; ++c) {
            in[c].assign(512, 0.0f);
            out[c].assign(512, 0.0f);
        }
        float* inPtr[2] = {in[0].data(), in[1].data()};
        float* outPtr[2] = {out[0].data(), out[1].data()};
        clap_audio_buffer_t inBuf{}, outBuf{};
        inBuf.data32 = inPtr;
        inBuf.channel_count = 2;
        outBuf.data32 = outPtr;
        outBuf.channel_count = 2;
        // The process call needs valid event lists even when there is nothing to send, so an empty
        // one serves both directions.
        EventList none;
        clap_process_t p{};
        p.frames_count = 512;
        p.audio_inputs = &inBuf;
        p.audio_inputs_count = 1;
        p.audio_outputs = &outBuf;
        p.audio_outputs_count = 1;
        p.in_events = &none.in;
        p.out_events = &none.out;
        for (int b = 0; b < blocks; ++b) {
            for (int c = 0; c < 2; ++c)
                for (int i = 0; i < 512; ++i)
                    in[c][i] = signal ? signal(frame + i, c) : 0.0f;
            // `frame` carries on between calls, which keeps the signal and the time without a
            // jump: four blocks start at 0, 512, 1024 and 1536, and the next call begins at 2048.
            p.steady_time = frame;
            plugin->process(plugin, &p);
            frame += 512;
        }
    }

    // Sets input parameters outside processing, as a host does from its own controls.
    void set(const std::vector<std::pair<uint32_t, double>>& values)
    {
        EventList list;
        // The index in the parameter table doubles as the CLAP parameter id, here and in `get`.
        for (const auto& [index, value] : values)
            list.add(index, value);
        params->flush(plugin, &list.in, &list.out);
    }
    double get(uint32_t index) const
    {
        double v = std::nan("");
        params->get_value(plugin, index, &v);
        return v;
    }

    // The state as the plug-in writes it, through a stream that takes at most `chunk` bytes
    // per call, as hosts with fixed buffers do.
    std::string save(size_t chunk) const
    {
        struct Sink {
            std::string bytes;
            size_t chunk;
        } sink{std::string(), chunk};
        clap_ostream_t out{};
        out.ctx = &sink;
        out.write = [](const clap_ostream_t* s, const void* buffer, uint64_t size) -> int64_t {
            Sink* self = static_cast<Sink*>(s->ctx);
            // Takes less than offered when the piece is larger than `chunk` and returns the number
            // taken, so the plug-in has to offer the rest again: 20 bytes with a chunk of 7 go
            // through as 7, 7 and 6.
            const size_t n = std::min<uint64_t>(size, self->chunk);
            self->bytes.append(static_cast<const char*>(buffer), n);
            return static_cast<int64_t>(n);
        };
        // A failed save becomes an empty string, which the caller has to tell from a real state.
        return state->save(plugin, &out) ? sink.bytes : std::string();
    }
    bool load(const std::string& bytes)
    {
        struct Source {
            const std::string* bytes;
            size_t at;
        } source{&bytes, 0};
        clap_istream_t in{};
        in.ctx = &source;
        in.read = [](const clap_istream_t* s, void* buffer, uint64_t size) -> int64_t {
            Source* self = static_cast<Source*>(s->ctx);
            // Never reads past the end: once all bytes are handed out n is 0, which a CLAP stream
            // reads as end of file.
            const size_t n = std::min<uint64_t>(size, self->bytes->size() - self->at);
            std::memcpy(buffer, self->bytes->data() + self->at, n);
            self->at += n;
            return static_cast<int64_t>(n);
        };
        return state->load(plugin, &in);
    }

    const clap_plugin_t* plugin = nullptr;
    const clap_plugin_params_t* params = nullptr;
    const clap_plugin_state_t* state = nullptr;
    bool active = false;
    // Frames processed since the instance was made; deactivation does not reset it.
    long frame = 0;
};

// Three sines whose peaks add up to at most 0.35, well below full scale. The channel number shifts
// the phase of the 440 Hz part by one radian, so left and right differ.
float music(long n, int channel)
{
    const double t = double(n) / 48000.0;
    return static_cast<float>(0.2 * std::sin(2 * M_PI * 80 * t) + 0.1 * std::sin(2 * M_PI * 440 * t + channel)
                              + 0.05 * std::sin(2 * M_PI * 3000 * t));
}

void checkDescriptor(const Module& module)
{
    const clap_plugin_descriptor_t* d = module.descriptor();
    check(d != nullptr, "the factory describes one plug-in");
    // The checks below read through the pointer, so a missing descriptor counts as one failure and
    // ends here.
    if (d == nullptr)
        return;
    check(std::string(d->version) == "0.3.0", std::string("version string \"") + d->version + "\"");
    for (const char* url : {d->url, d->manual_url, d->support_url})
        check(std::string(url).rfind("https://", 0) == 0, std::string("descriptor address \"") + url + "\"");
    check(std::string(d->name) == "Kelvora Master", std::string("name \"") + d->name + "\"");
}

// A host without the latency extension: activation at another rate than the one the instance
// was made for changes the latency, and deactivation must not report it through a missing
// extension. A host with the extension hears of the change.
void checkLifecycle(const Module& module)
{
    for (bool offer : {false, true}) {
        Host host;
        host.offerLatency = offer;
        {
            // The inner block destroys the instance while its host still exists, and before the
            // results below are judged.
            Instance a(module, host);
            check(a.ok(), "instance created");
            if (!a.ok())
                return;
            check(a.activate(), "activated at 48 kHz");
            a.process(20, music);
            a.deactivate();
            // The second activation is left running on purpose, so the destructor's path through
            // deactivation is exercised too.
            check(a.activate(), "activated again");
            a.process(4, music);
        }
        // Getting here is the proof: a call through a missing extension would have ended the
        // process before this line.
        check(true, std::string("deactivated and destroyed in a host ") + (offer ? "with" : "without") +
                        " the latency extension");
        if (offer)
            check(host.latencyChanges > 0, "the host with the extension hears of the latency change");
    }
}

// Settings, profile and paths survive a save and a load into a fresh instance, whatever the
// stream's chunk size, and the load starts no job and shows no error.
void checkState(const Module& module, const std::string& work)
{
    // The loaded profile has 8 numbers and the expected one 15: the same 8, then six zeros and
    // -16, so the check also covers how a shorter profile is filled up.
    const std::string profileIn = "1 -14 9 0.8 1 0.5 -0.5 -1";
    const std::string profileOut = "1 -14 9 0.8 1 0.5 -0.5 -1 0 0 0 0 0 0 -16";
    // Nothing in this program creates the file; only its path has to survive the trip.
    const std::string source = work + "/kelvora-clap-missing-mix.wav";

    // Hosts that keep state usually offer the latency extension; this one does, so that the
    // lifecycle check alone covers hosts without it.
    std::string saved;
    {
        // This block ends the first instance before the second is made; only the string `saved`
        // passes between them.
        Host host;
        host.offerLatency = true;
        Instance a(module, host);
        if (!a.ok() || !a.activate()) {
            check(false, "instance for saving");
            return;
        }
        std::vector<std::pair<uint32_t, double>> settings;
        for (uint32_t i = 0; i < kelvora::kInputParameterCount; ++i)
            if (kelvora_host::isRestoredSetting(i))
                settings.emplace_back(i, kelvora_host::restoredSetting(i));
        // These values differ from the defaults, so a parameter the load skips shows up in the
        // comparison later.
        a.set(settings);
        a.process(4, music);
        const std::string whole = a.save(1 << 20);
        // Saved from the same instance with no processing in between, so the two results can be
        // compared byte for byte.
        const std::string pieces = a.save(7);
        check(!whole.empty() && whole == pieces, "the state written 7 bytes at a time equals the one written at once ("
                                                     + std::to_string(pieces.size()) + " / " +
                                                     std::to_string(whole.size()) + " bytes)");
        StateChunk chunk = StateChunk::parse(pieces);
        check(chunk.terminated && chunk.states.size() == 10, "the chunk holds the 10 state keys");
        // setState replaces the value of an existing key where it stands, so the stored order,
        // which is also the order of loading, is kept.
        chunk.setState("profile", profileIn);
        chunk.setState("source", source);
        saved = chunk.serialise();
    }

    Host host;
    host.offerLatency = true;
    Instance b(module, host);
    if (!b.ok() || !b.activate()) {
        check(false, "instance for loading");
        return;
    }
    check(b.load(saved), "state loaded");
    b.process(4, music);
    // Collects symbol and value of each setting that is off by more than 1e-4, so a single failure
    // line names them all.
    std::string wrong;
    for (uint32_t i = 0; i < kelvora::kInputParameterCount; ++i)
        if (kelvora_host::isRestoredSetting(i) && std::abs(b.get(i) - kelvora_host::restoredSetting(i)) > 1e-4)
            wrong += std::string(kelvora::kParameterTable[i].symbol) + "=" + std::to_string(b.get(i)) + " ";
    check(wrong.empty(), "every setting restored " + wrong);
    // Profile and source are not parameters, so they are read back by saving the second instance
    // again.
    const StateChunk again = StateChunk::parse(b.save(1 << 20));
    check(again.state("profile") == profileOut, "profile restored: \"" + again.state("profile") + "\"");
    check(again.state("source") == source, "source restored: \"" + again.state("source") + "\"");

    // The load replayed the command keys (empty) before `source`: nothing may start.
    for (int i = 0; i < 10; ++i) {
        // Ten rounds give half a second of real time and 20 blocks of audio, so that a job started
        // by the load has time to show in the status.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        b.process(2, music);
    }
    const double status = b.get(kelvora::kStatus);
    const std::string info = StateChunk::parse(b.save(1 << 20)).state("info");
    // The info text is only printed, as an explanation should the status differ.
    check(status == 1.0, "status after the load is 1, source prepared (" + std::to_string(status) + "): " + info);
}

} // namespace

int main(int argc, char** argv)
{
    // Exit code 2 means the checks could not run, 1 that at least one failed and 0 that none did.
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <describe|lifecycle|state|all> <Kelvora-Master.clap> [work folder]\n", argv[0]);
        return 2;
    }
    // Comes before the library is loaded, so the plug-in meets the decimal comma from its first
    // call. The suffix is removed, so "state-decimal-comma" selects "state" below, and a locale
    // that cannot be set counts as a failure.
    const std::string which = kelvora_host::checkInLocale(argv[1]);
    const std::string work = argc > 3 ? argv[3] : "/tmp";
    // Lives until main returns, after the instances made inside the checks are gone.
    Module module(argv[2]);
    if (module.factory == nullptr) {
        std::fprintf(stderr, "cannot load %s: %s\n", argv[2], dlerror());
        return 2;
    }
    if (which == "describe" || which == "all")
        checkDescriptor(module);
    if (which == "lifecycle" || which == "all")
        checkLifecycle(module);
    if (which == "state" || which == "all")
        checkState(module, work);
    std::printf("%s: %d failure(s)\n", which.c_str(), failures);
    return failures == 0 ? 0 : 1;
}
