// kelvora_lv2_host: a small LV2 host for tests, on lilv as LV2 hosts such as Ardour and Carla
// use it. It loads the built Kelvora-Master.lv2 bundle, runs it, saves its state into a folder
// the way a session does (lilv maps paths) and restores it into a fresh instance, loads the
// presets and reads the metadata. It offers urid map/unmap, options, the worker (run after each
// block) and bounded block length, but not the control-input change request: a control the
// plug-in switches off stays on here, as in Ardour 7. Test tooling, not shipped.
#include <lilv/lilv.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/parameters/parameters.h>
#include <lv2/presets/presets.h>
#include <lv2/state/state.h>
#include <lv2/units/units.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include "HostChecks.hpp"
#include "ParameterTable.hpp"
#include "RestoredSettings.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using kelvora_host::check;
using kelvora_host::failures;

// Every instance is made at this rate, and music() and blocksFor() turn frames into seconds with
// it, so the test signal and the plug-in agree on time.
constexpr double kRate = 48000.0;
// Frames per run() call. The audio buffers have this length and the options announce it as both
// the maximum and the nominal block length, so a longer block would break the promise of
// boundedBlockLength.
constexpr uint32_t kBlock = 512;
const char* const kUri = "https://kelvora.audio/plugins/master";

// URIDs for everything: one table for the whole process.
struct Urids {
    // A URID is the position in this list plus one: the first URI mapped gets 1, the second 2, and
    // 0 stays free to mean "no URID". Entries are appended and not removed, so a number keeps its
    // meaning across all instances of the process.
    std::vector<std::string> uris;
    // The handle is the address of this object. A copy of Urids would still map into the table of
    // the original, so the object has to stay where it is.
    LV2_URID_Map map{this, [](LV2_URID_Map_Handle h, const char* uri) -> LV2_URID {
                         auto& list = static_cast<Urids*>(h)->uris;
                         // A linear search first, because the same URI must give the same number
                         // each time; a new one is added at the end only when nothing matches.
                         for (size_t i = 0; i < list.size(); ++i)
                             if (list[i] == uri)
                                 return static_cast<LV2_URID>(i + 1);
                         list.emplace_back(uri);
                         return static_cast<LV2_URID>(list.size());
                     }};
    LV2_URID_Unmap unmap{this, [](LV2_URID_Unmap_Handle h, LV2_URID id) -> const char* {
                             auto& list = static_cast<Urids*>(h)->uris;
                             // Zero and numbers beyond the table were never handed out and give
                             // null.
                             return id >= 1 && id <= list.size() ? list[id - 1].c_str() : nullptr;
                         }};
    LV2_URID id(const char* uri) { return map.map(map.handle, uri); }
};

Urids urids;

struct World {
    // Member initialisers run before the constructor body, so the world exists when the body
    // builds its first node.
    LilvWorld* world = lilv_world_new();
    const LilvPlugin* plugin = nullptr;

    explicit World(const std::string& bundle)
    {
        std::string uri = "file://" + fs::absolute(bundle).string();
        if (uri.back() != '/')
            uri += '/';
        LilvNode* bundleNode = lilv_new_uri(world, uri.c_str());
        lilv_world_load_specifications(world);
        lilv_world_load_bundle(world, bundleNode);
        lilv_node_free(bundleNode);
        LilvNode* pluginUri = lilv_new_uri(world, kUri);
        // The plug-in belongs to the world and is not freed on its own. It stays null when the
        // bundle does not declare kUri, which main() tests before any check runs.
        plugin = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world), pluginUri);
        lilv_node_free(pluginUri);
    }
    // Frees the plug-in description along with the world, so every Instance must be gone by then;
    // the checks keep theirs as locals while main() holds the World.
    ~World() { lilv_world_free(world); }
    // The caller owns the node returned and has to free it with lilv_node_free.
    LilvNode* uri(const char* text) const { return lilv_new_uri(world, text); }
};

// One running instance with every port connected.
class Instance
{
public:
    // `extraFeature` adds one more feature to the host's list (null: none).
    explicit Instance(World& w, const LV2_Feature* extraFeature = nullptr) : world(w)
    {
        // The options hold pointers to the members rateOption and blockOption, not their values,
        // so they stay readable for as long as the instance lives.
        options[0] = {LV2_OPTIONS_INSTANCE, 0, urids.id(LV2_PARAMETERS__sampleRate), sizeof(float),
                      urids.id(LV2_ATOM__Float), &rateOption};
        options[1] = {LV2_OPTIONS_INSTANCE, 0, urids.id(LV2_BUF_SIZE__maxBlockLength), sizeof(int32_t),
                      urids.id(LV2_ATOM__Int), &blockOption};
        options[2] = {LV2_OPTIONS_INSTANCE, 0, urids.id(LV2_BUF_SIZE__nominalBlockLength), sizeof(int32_t),
                      urids.id(LV2_ATOM__Int), &blockOption};
        // An option with key 0 and no value ends the array.
        options[3] = {LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, nullptr};
        schedule.handle = this;
        // Only queues the job, since the plug-in calls this from inside its run. The bytes are
        // copied because the plug-in's data need not outlive the call; run() hands the copy to the
        // worker once the block is done.
        schedule.schedule_work = [](LV2_Worker_Schedule_Handle h, uint32_t size, const void* data) {
            auto* self = static_cast<Instance*>(h);
            self->jobs.emplace_back(static_cast<const char*>(data), static_cast<const char*>(data) + size);
            return LV2_WORKER_SUCCESS;
        };
        featureList = {{LV2_URID__map, &urids.map},
                       {LV2_URID__unmap, &urids.unmap},
                       {LV2_OPTIONS__options, options},
                       {LV2_WORKER__schedule, &schedule},
                       {LV2_BUF_SIZE__boundedBlockLength, nullptr}};
        // The feature array passed to LV2 is a list of pointers into featureList, so featureList
        // must be complete here and must not grow afterwards: a reallocation would leave the
        // pointers dangling.
        for (auto& f : featureList)
            features.push_back(&f);
        // Put in front, so a plug-in that walks the list meets the extra feature before it has
        // found the ones it needs.
        if (extraFeature != nullptr)
            features.insert(features.begin(), extraFeature);
        // The null pointer marks the end of the list and has to come last.
        features.push_back(nullptr);

        // On failure the constructor stops here with no ports connected; ok() then says false, and
        // the destructor has nothing to free.
        instance = lilv_plugin_instantiate(world.plugin, kRate, features.data());
        if (instance == nullptr)
            return;
        // Null when the plug-in has no worker interface; run() tests for that before it calls a
        // job.
        worker = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance, LV2_WORKER__interface));

        const uint32_t count = lilv_plugin_get_num_ports(world.plugin);
        // Sized once, before any port is connected: the plug-in keeps the addresses of these
        // floats, so a later resize would cut it off from the host's values.
        controls.assign(count, 0.0f);
        std::vector<float> mins(count), maxs(count), defaults(count);
        lilv_plugin_get_port_ranges_float(world.plugin, mins.data(), maxs.data(), defaults.data());
        LilvNode* audio = world.uri(LV2_CORE__AudioPort);
        LilvNode* control = world.uri(LV2_CORE__ControlPort);
        LilvNode* atomPort = world.uri(LV2_ATOM__AtomPort);
        LilvNode* input = world.uri(LV2_CORE__InputPort);
        for (uint32_t i = 0; i < count; ++i) {
            const LilvPort* port = lilv_plugin_get_port_by_index(world.plugin, i);
            const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(world.plugin, port));
            const bool isInput = lilv_port_is_a(world.plugin, port, input);
            if (lilv_port_is_a(world.plugin, port, control)) {
                // lilv reports NaN for a port without a default; such a port starts at 0. The
                // value is in place before the port is connected.
                controls[i] = std::isnan(defaults[i]) ? 0.0f : defaults[i];
                bySymbol[symbol] = i;
                lilv_instance_connect_port(instance, i, &controls[i]);
            } else if (lilv_port_is_a(world.plugin, port, audio)) {
                // Adding a channel may move the inner vectors, but a moved vector keeps its heap
                // storage, so the data pointers already connected stay valid.
                auto& buffer = isInput ? audioIn.emplace_back(kBlock, 0.0f) : audioOut.emplace_back(kBlock, 0.0f);
                lilv_instance_connect_port(instance, i, buffer.data());
            } else if (lilv_port_is_a(world.plugin, port, atomPort)) {
                auto& buffer = isInput ? atomIn : atomOut;
                // 8192 bytes held as 1024 64-bit words, which gives the atom data the 8-byte
                // alignment it needs.
                buffer.assign(8192 / 8, 0);
                lilv_instance_connect_port(instance, i, buffer.data());
            }
        }
        for (LilvNode* n : {audio, control, atomPort, input})
            lilv_node_free(n);
        const auto latency = bySymbol.find("lv2_latency");
        // Read before activation and before any run, so a value other than the port's default was
        // written by the plug-in while its ports were being connected. -1 means there is no such
        // port.
        latencyAtConnection = latency != bySymbol.end() ? controls[latency->second] : -1.0f;
        lilv_instance_activate(instance);
    }
    ~Instance()
    {
        if (instance == nullptr)
            return;
        // LV2 asks for deactivation before cleanup. Both happen in the destructor body, while the
        // buffers, options and features the plug-in points to still exist.
        lilv_instance_deactivate(instance);
        lilv_instance_free(instance);
    }
    // Two channels each way are required because run() writes to audioIn[0] and audioIn[1] without
    // testing.
    bool ok() const { return instance != nullptr && audioIn.size() == 2 && audioOut.size() == 2; }

    // Gives the very float the plug-in is connected to: a value written here is seen at the next
    // run, and an output port is read the same way. A symbol the plug-in does not have throws
    // std::out_of_range.
    float& control(const char* symbol) { return controls[bySymbol.at(symbol)]; }

    // Runs `blocks` blocks of `signal` (frame, channel); the worker's jobs run after each block.
    void run(long blocks, const std::function<float(long, int)>& signal = nullptr)
    {
        // The position in the signal carries on between calls, so the sound has no jump: after
        // run(4) the next call starts at frame 4 * 512 = 2048.
        for (long b = 0; b < blocks; ++b) {
            for (int c = 0; c < 2; ++c)
                for (uint32_t i = 0; i < kBlock; ++i)
                    audioIn[c][i] = signal ? signal(frame + i, c) : 0.0f;
            // An empty event sequence is handed in for each block. The size of an atom leaves out
            // its own header, so with no events it is just the 8 bytes of unit and pad.
            auto* in = reinterpret_cast<LV2_Atom_Sequence*>(atomIn.data());
            in->atom.size = sizeof(LV2_Atom_Sequence_Body);
            in->atom.type = urids.id(LV2_ATOM__Sequence);
            in->body.unit = 0;
            in->body.pad = 0;
            auto* out = reinterpret_cast<LV2_Atom_Sequence*>(atomOut.data());
            // Before a run the output atom tells the plug-in how much room there is: 8192 bytes
            // less the 8-byte header, 8184. This is set again for each block because the plug-in
            // replaces size and type with those of what it wrote.
            out->atom.size = static_cast<uint32_t>(atomOut.size() * 8 - sizeof(LV2_Atom));
            out->atom.type = urids.id(LV2_ATOM__Chunk);
            lilv_instance_run(instance, kBlock);
            // Jobs run on the calling thread between two blocks, so the next block finds their
            // work done. Without a worker interface they are dropped.
            for (const auto& job : jobs)
                if (worker != nullptr && worker->work != nullptr)
                    worker->work(lilv_instance_get_handle(instance), respond, this,
                                 static_cast<uint32_t>(job.size()), job.data());
            jobs.clear();
            frame += kBlock;
        }
    }

    // The plug-in's state keys as it hands them to a host that saves: key -> (value, type URI).
    std::map<std::string, std::pair<std::string, std::string>> stateValues()
    {
        // Asks the plug-in directly through its state interface, not through lilv. The host's own
        // feature list holds no path mapping, so the paths seen here are those the plug-in hands
        // out. The map stays empty if there is no state interface.
        std::map<std::string, std::pair<std::string, std::string>> values;
        const auto* iface =
            static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance, LV2_STATE__interface));
        if (iface == nullptr)
            return values;
        iface->save(lilv_instance_get_handle(instance),
                    [](LV2_State_Handle h, uint32_t key, const void* value, size_t size, uint32_t type, uint32_t) {
                        auto& out = *static_cast<std::map<std::string, std::pair<std::string, std::string>>*>(h);
                        std::string k = urids.unmap.unmap(urids.unmap.handle, key);
                        // Keeps the part after the last '#', ':' or '/', so a key ending in
                        // #source is listed as "source" and the checks need not spell out whole
                        // URIs.
                        k = k.substr(k.find_last_of("#:/") + 1);
                        std::string v(static_cast<const char*>(value), size);
                        // One closing null is dropped, so the value compares equal to a plain
                        // std::string; a value of just the null becomes the empty string.
                        if (!v.empty() && v.back() == '\0')
                            v.pop_back();
                        out[k] = {v, urids.unmap.unmap(urids.unmap.handle, type)};
                        return LV2_STATE_SUCCESS;
                    },
                    &values, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.data());
        return values;
    }
    // Each call makes the plug-in save anew. A key it did not store gives an empty string, the
    // same answer as a key stored empty.
    std::string state(const char* key) { return stateValues()[key].first; }

    // Hands state keys to the plug-in as a host restoring them does (paths as atom:Path).
    void setStateKeys(const std::map<std::string, std::string>& keys)
    {
        const auto* iface =
            static_cast<const LV2_State_Interface*>(lilv_instance_get_extension_data(instance, LV2_STATE__interface));
        if (iface == nullptr)
            return;
        struct Lookup {
            const std::map<std::string, std::string>* keys;
        } lookup{&keys};
        // The callback cannot capture anything, so the key map reaches it through the handle. The
        // plug-in asks for the keys it knows and takes the answers during this call; keys it does
        // not ask for have no effect.
        iface->restore(lilv_instance_get_handle(instance),
                       [](LV2_State_Handle h, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags) -> const void* {
                           const auto& keys = *static_cast<Lookup*>(h)->keys;
                           std::string k = urids.unmap.unmap(urids.unmap.handle, key);
                           k = k.substr(k.find_last_of("#:/") + 1);
                           const auto it = keys.find(k);
                           // Null tells the plug-in that the key is not in the state, which
                           // differs from a key that is there and empty.
                           if (it == keys.end())
                               return nullptr;
                           *size = it->second.size() + 1;
                           *type = urids.id(k == "source" || k == "reference" ? LV2_ATOM__Path : LV2_ATOM__String);
                           *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
                           // The size reported counts the closing null, so "abc" goes over as 4
                           // bytes. The pointer stays valid throughout the restore because the
                           // caller's map is not changed meanwhile.
                           return it->second.c_str();
                       },
                       &lookup, 0, features.data());
    }

    // Saves the whole state (control values and state keys) into `dir` as a session does.
    bool saveTo(const std::string& dir)
    {
        fs::create_directories(dir);
        // lilv collects both halves of the state: it asks the callback for the value of each
        // control input by its symbol, and the plug-in's save for the state keys. The folder is
        // given here as well as at the save below, so that file paths can be mapped into it.
        LilvState* state = lilv_state_new_from_instance(
            world.plugin, instance, &urids.map, nullptr, nullptr, nullptr, dir.c_str(),
            [](const char* symbol, void* self, uint32_t* size, uint32_t* type) -> const void* {
                auto* me = static_cast<Instance*>(self);
                const auto it = me->bySymbol.find(symbol);
                if (it == me->bySymbol.end())
                    return nullptr;
                *size = sizeof(float);
                *type = urids.id(LV2_ATOM__Float);
                return &me->controls[it->second];
            },
            this, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, features.data());
        if (state == nullptr)
            return false;
        // The name state.ttl must match the one restore() opens. lilv returns 0 on success.
        const int rc = lilv_state_save(world.world, &urids.map, &urids.unmap, state, nullptr, dir.c_str(), "state.ttl");
        lilv_state_free(state);
        return rc == 0;
    }

    // Restores a saved session folder, or a preset when `preset` is given. Records which
    // control ports the state set.
    bool restore(const std::string& dir, const char* preset = nullptr)
    {
        LilvState* state = nullptr;
        if (preset != nullptr) {
            LilvNode* node = world.uri(preset);
            // The bundle's manifest may only name a preset; its port values are found once its own
            // data is loaded into the world, so this comes before the state is built.
            lilv_world_load_resource(world.world, node);
            state = lilv_state_new_from_world(world.world, &urids.map, node);
            lilv_node_free(node);
        } else {
            state = lilv_state_new_from_file(world.world, &urids.map, nullptr, (dir + "/state.ttl").c_str());
        }
        if (state == nullptr)
            return false;
        // Cleared here so that the list describes this restore alone.
        restoredPorts.clear();
        // lilv gives the port values to the callback and the state keys to the plug-in's restore.
        // The callback writes into the connected floats, so the plug-in meets the new control
        // values at its next run.
        lilv_state_restore(
            state, instance,
            [](const char* symbol, void* self, const void* value, uint32_t size, uint32_t type) {
                auto* me = static_cast<Instance*>(self);
                const auto it = me->bySymbol.find(symbol);
                // Symbols without a control port here are passed over, as are values shorter than
                // 4 bytes, the size of the smallest type read below.
                if (it == me->bySymbol.end() || size < 4)
                    return;
                // The type follows how the number was written in the Turtle file, so a whole
                // number may come as an Int: 2 then becomes 2.0f. Reading its bytes as a float
                // would give a wrong value.
                float v = 0.0f;
                if (type == urids.id(LV2_ATOM__Float))
                    v = *static_cast<const float*>(value);
                else if (type == urids.id(LV2_ATOM__Double) && size >= 8)
                    v = static_cast<float>(*static_cast<const double*>(value));
                else if (type == urids.id(LV2_ATOM__Int) || type == urids.id(LV2_ATOM__Bool))
                    v = static_cast<float>(*static_cast<const int32_t*>(value));
                me->controls[it->second] = v;
                me->restoredPorts.push_back(symbol);
            },
            this, 0, features.data());
        // The state is a copy and is no longer needed once applied. The true that follows says
        // that a state was found and handed over; what the plug-in made of it is for the caller to
        // check.
        lilv_state_free(state);
        return true;
    }

    std::vector<std::string> restoredPorts;
    float latencyAtConnection = -1.0f; // the latency port right after the ports were connected

private:
    // Accepts what a job sends back and drops it; the host does not pass it on to the plug-in's
    // work_response.
    static LV2_Worker_Status respond(LV2_Worker_Respond_Handle, uint32_t, const void*) { return LV2_WORKER_SUCCESS; }

    World& world;
    LilvInstance* instance = nullptr;
    const LV2_Worker_Interface* worker = nullptr;
    // The plug-in reads these two through the pointers in options, and their types must match the
    // Float and Int announced there.
    float rateOption = static_cast<float>(kRate);
    int32_t blockOption = static_cast<int32_t>(kBlock);
    LV2_Options_Option options[4];
    LV2_Worker_Schedule schedule{};
    // Owns the feature structs; features below holds the pointers to them that the plug-in
    // receives.
    std::vector<LV2_Feature> featureList;
    std::vector<const LV2_Feature*> features;
    std::vector<float> controls;
    std::map<std::string, uint32_t> bySymbol;
    std::vector<std::vector<float>> audioIn, audioOut;
    std::vector<uint64_t> atomIn, atomOut;
    std::vector<std::vector<char>> jobs;
    long frame = 0;
};

// A fixed function of the frame number, so two instances fed from frame 0 hear the same music. The
// amplitudes add up to 0.28, which keeps even the doubled version below full scale. The 330 Hz
// tone is one radian later in phase on the second channel, so the two channels differ.
float music(long n, int channel)
{
    const double t = double(n) / kRate;
    return static_cast<float>(0.12 * std::sin(2 * M_PI * 70 * t) + 0.08 * std::sin(2 * M_PI * 330 * t + channel)
                              + 0.06 * std::sin(2 * M_PI * 1800 * t) + 0.02 * std::sin(2 * M_PI * 7000 * t));
}

long blocksFor(double seconds) { return static_cast<long>(std::ceil(seconds * kRate / kBlock)); }

// Gives the worker time to take anything posted, while audio runs.
void settle(Instance& i)
{
    // Real time and audio both have to pass: the sleep lets other threads work, and the blocks let
    // the plug-in take up results and update its output ports. Six rounds make at least 300 ms of
    // waiting and 12 blocks.
    for (int k = 0; k < 6; ++k) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        i.run(2, music);
    }
}

// A session without source or reference, and one with a source and a learned profile, saved
// and reopened: the paths come back as they were (an empty one empty, not as a file of the
// host's), with the settings and the profile, and reopening starts no job.
void checkSession(World& w, const std::string& work)
{
    // An empty file is enough here: the check is about the path, which should name something that
    // exists when the session is saved.
    const std::string mix = work + "/kelvora-lv2-mix.wav";
    std::FILE* f = std::fopen(mix.c_str(), "wb");
    if (f != nullptr)
        std::fclose(f);
    const std::string profileIn = "1 -14 9 0.8 1 0.5 -0.5 -1";
    // The eight values set must come back unchanged, followed by seven more that the plug-in adds
    // for what the shorter text left out.
    const std::string profileOut = "1 -14 9 0.8 1 0.5 -0.5 -1 0 0 0 0 0 0 -16";
    struct Case {
        const char* name;
        std::string source;
        std::string profile;
        float status;
    };
    // The last value is what the status port must show after reopening.
    const Case cases[] = {{"empty paths", "", "", 0.0f}, {"a source and a profile", mix, profileIn, 1.0f}};
    for (const Case& c : cases) {
        const std::string dir = work + "/session-" + std::to_string(&c - cases);
        // Leftovers of an earlier run could otherwise be restored in place of what this run saves.
        fs::remove_all(dir);
        std::string savedProfile;
        {
            // This instance is destroyed at the end of the inner block, so the second one can get
            // its values only from the folder.
            Instance a(w);
            check(a.ok(), std::string(c.name) + ": instance");
            if (!a.ok())
                return;
            if (!c.source.empty())
                a.setStateKeys({{"source", c.source}, {"profile", c.profile}});
            // Bypass is left out of the loop because its port, lv2_enabled, has the opposite
            // sense: a bypass of 1 is written as 0. It is set on its own below.
            for (uint32_t i = 0; i < kelvora::kInputParameterCount; ++i)
                if (kelvora_host::isRestoredSetting(i) && i != kelvora::kBypass)
                    a.control(kelvora::kParameterTable[i].symbol) = kelvora_host::restoredSetting(i);
            a.control("lv2_enabled") = 1.0f - kelvora_host::restoredSetting(kelvora::kBypass);
            // The plug-in sees the new control values only when it runs, so a few blocks come
            // before the state is read and saved.
            a.run(4, music);
            savedProfile = a.state("profile");
            check(a.saveTo(dir), std::string(c.name) + ": saved");
        }
        Instance b(w);
        check(b.restore(dir), std::string(c.name) + ": restored");
        b.run(4, music);
        auto values = b.stateValues();
        // The path must be the original one again, although lilv may have written it in another
        // form inside the folder.
        check(values["source"].first == c.source, std::string(c.name) + ": source back as \"" + values["source"].first + "\"");
        check(values["reference"].first.empty(),
              std::string(c.name) + ": reference back as \"" + values["reference"].first + "\"");
        // A profile that was never learned comes back as one that is not valid either; its other
        // values mean nothing.
        const bool unlearned = savedProfile.rfind("0 ", 0) == 0;
        check(unlearned ? values["profile"].first.rfind("0 ", 0) == 0 : values["profile"].first == savedProfile,
              std::string(c.name) + ": profile back as \"" + values["profile"].first + "\"");
        if (!c.profile.empty())
            check(savedProfile == profileOut, std::string(c.name) + ": the profile saved was the one set");
        // Collects the symbols of all settings that differ, so a single failed check names every
        // one. The comparison is exact: the values have to survive being written as text and read
        // back.
        std::string wrong;
        for (uint32_t i = 0; i < kelvora::kInputParameterCount; ++i)
            if (kelvora_host::isRestoredSetting(i) && i != kelvora::kBypass
                && b.control(kelvora::kParameterTable[i].symbol) != kelvora_host::restoredSetting(i))
                wrong += std::string(kelvora::kParameterTable[i].symbol) + " ";
        if (b.control("lv2_enabled") != 1.0f - kelvora_host::restoredSetting(kelvora::kBypass))
            wrong += "lv2_enabled ";
        check(wrong.empty(), std::string(c.name) + ": every setting back " + wrong);
        // A job started by the reopening would need a moment to show in the status port, so the
        // status is read only after this wait.
        settle(b);
        check(b.control("status") == c.status, std::string(c.name) + ": status after reopening " +
                                                   std::to_string(b.control("status")));
    }
    fs::remove(mix);
}

// An analysis completes while the host keeps `learn` on (it cannot take the plug-in's request);
// the host saves it that way. Reopening must keep the learned profile.
void checkLearnedProfileSurvives(World& w, const std::string& work)
{
    const std::string dir = work + "/session-learn";
    fs::remove_all(dir);
    std::string learned;
    {
        Instance a(w);
        if (!a.ok()) {
            check(false, "instance");
            return;
        }
        a.control("learn") = 1.0f;
        // 1922 blocks, within which the analysis has to finish and publish a profile whose first
        // value is 1.
        a.run(blocksFor(20.5), music);
        learned = a.state("profile");
        check(learned.rfind("1 ", 0) == 0, "the analysis published a profile: " + learned);
        check(a.control("learn") == 1.0f, "this host keeps learn on after the analysis");
        check(a.saveTo(dir), "saved with learn on");
    }
    Instance b(w);
    check(b.restore(dir), "restored");
    check(b.control("learn") == 1.0f, "the session brings learn back on");
    // Twice the amplitude is about 6 dB more, so a second analysis would end in a different
    // profile. With the same music an unwanted one could go unnoticed.
    const auto louder = [](long n, int c) { return 2.0f * music(n, c); };
    // Longer than the 20.5 s that sufficed for the first analysis, so one started by the restored
    // learn control would have finished by now and changed the profile.
    b.run(blocksFor(25.0), louder);
    check(b.state("profile") == learned, "the learned profile survives the reopening: " + b.state("profile"));

    // Off and on again: a new analysis of the louder music replaces it.
    b.control("learn") = 0.0f;
    // One block with learn at 0 is needed: the plug-in reads its ports when it runs, and without
    // it the control would seem to have stayed on.
    b.run(1, louder);
    b.control("learn") = 1.0f;
    b.run(blocksFor(20.5), louder);
    check(b.state("profile") != learned, "a new analysis started by the user replaces it");
}

// A preset selects the proposal style and touches nothing else.
void checkPresets(World& w)
{
    LilvNode* presetClass = w.uri(LV2_PRESETS__Preset);
    LilvNodes* presets = lilv_plugin_get_related(w.plugin, presetClass);
    std::vector<std::string> uris;
    // The URIs are copied, as the nodes are freed right after the loop.
    LILV_FOREACH (nodes, it, presets)
        uris.emplace_back(lilv_node_as_uri(lilv_nodes_get(presets, it)));
    lilv_nodes_free(presets);
    lilv_node_free(presetClass);
    check(uris.size() == 3, "three presets (" + std::to_string(uris.size()) + ")");

    for (size_t k = 0; k < uris.size(); ++k) {
        // A new instance for each preset, so that nothing set by one can hide or imitate the
        // effect of the next.
        Instance i(w);
        if (!i.ok())
            return;
        // Known values that a preset could disturb. Style 1 is also what one of the presets
        // selects; there the list of restored ports still shows that the preset set it.
        i.control("target") = -9.0f;
        i.control("style") = 1.0f;
        i.run(2, music);
        const auto before = i.stateValues();
        check(i.restore("", uris[k].c_str()), "preset " + uris[k] + " loaded");
        const bool onlyStyle = i.restoredPorts.size() == 1 && i.restoredPorts[0] == "style";
        std::string ports;
        for (const auto& p : i.restoredPorts)
            ports += p + " ";
        check(onlyStyle, "the preset sets only the style port (" + ports + ")");
        i.run(2, music);
        settle(i);
        // preset001 is CONSERVAR (style 0), and so on; lilv lists them in no particular order.
        const float wanted = static_cast<float>(uris[k].back() - '1');
        // The last character of the URI gives the style: preset003 gives '3' - '1' = 2.
        check(i.control("style") == wanted, "style " + std::to_string(i.control("style")));
        check(i.control("target") == -9.0f, "target untouched");
        const auto after = i.stateValues();
        // The profile is compared by its text, the source by text and type. A key missing from
        // either state throws here.
        check(after.at("profile").first == before.at("profile").first && after.at("source") == before.at("source"),
              "profile and source untouched");
        check(i.control("status") == 0.0f, "no job started by the preset (status " +
                                               std::to_string(i.control("status")) + ")");
    }
}

// Hosts differ in what they hand the plug-in: lv2file 0.95 passes a feature whose URI is null,
// which names nothing and must be passed over. And the latency is there from the start: in its
// port as soon as the port is connected, before anything ran, and after runs.
void checkHostDifferences(World& w)
{
    // Declared before the instance that points to it, so it outlives that instance; the feature
    // list is used again whenever state is saved or restored.
    const LV2_Feature unnamed{nullptr, nullptr};
    Instance odd(w, &unnamed);
    check(odd.ok(), "instantiated with a feature whose URI is null");
    if (odd.ok()) {
        odd.run(4, music);
        // The finite test rules out NaN and infinity, and a peak above -90 shows that the music
        // came through and the port was really written.
        check(std::isfinite(odd.control("out_peak")) && odd.control("out_peak") > -90.0f,
              "and it runs: output peak " + std::to_string(odd.control("out_peak")));
    }

    Instance i(w);
    if (!i.ok())
        return;
    // 5 ms of look-ahead at 48 kHz and the clipper's 16 samples.
    check(i.latencyAtConnection == 256.0f,
          "latency port before the first run: " + std::to_string(i.latencyAtConnection));
    // 240 frames of look-ahead plus 16 make 256, and running must not change the figure.
    i.run(1, music);
    check(i.control("lv2_latency") == 256.0f, "latency port after a run: " + std::to_string(i.control("lv2_latency")));
}

// What the metadata must say: the licence as a URI, decimals for float ports, a unit on every
// control port.
void checkMetadata(World& w)
{
    LilvNode* license = w.uri("http://usefulinc.com/ns/doap#license");
    LilvNodes* licenses = lilv_plugin_get_value(w.plugin, license);
    // The null test comes first because lilv may return no collection at all when the property is
    // absent.
    check(licenses != nullptr && lilv_nodes_size(licenses) == 1 && lilv_node_is_uri(lilv_nodes_get_first(licenses)),
          "doap:license is a URI");
    lilv_nodes_free(licenses);
    lilv_node_free(license);

    LilvNode* control = w.uri(LV2_CORE__ControlPort);
    LilvNode* integer = w.uri(LV2_CORE__integer);
    LilvNode* toggled = w.uri(LV2_CORE__toggled);
    LilvNode* unit = w.uri(LV2_UNITS__unit);
    int floatPorts = 0, withoutUnit = 0, integerLiterals = 0;
    std::string missing, literals;
    for (uint32_t i = 0; i < lilv_plugin_get_num_ports(w.plugin); ++i) {
        const LilvPort* port = lilv_plugin_get_port_by_index(w.plugin, i);
        // Inputs and outputs both count as control ports here, so meters need a unit as well;
        // audio and atom ports are skipped.
        if (!lilv_port_is_a(w.plugin, port, control))
            continue;
        const std::string symbol = lilv_node_as_string(lilv_port_get_symbol(w.plugin, port));
        LilvNodes* units = lilv_port_get_value(w.plugin, port, unit);
        if (units == nullptr || lilv_nodes_size(units) == 0) {
            ++withoutUnit;
            missing += symbol + " ";
        }
        lilv_nodes_free(units);
        // Integer and toggled ports may use whole numbers, so they leave the loop here, after
        // their unit has been checked.
        if (lilv_port_has_property(w.plugin, port, integer) || lilv_port_has_property(w.plugin, port, toggled))
            continue;
        ++floatPorts;
        LilvNode *def = nullptr, *min = nullptr, *max = nullptr;
        lilv_port_get_range(w.plugin, port, &def, &min, &max);
        // A bound written as 0 is read as an integer node and 0.0 as a float node. Each of the
        // three is tested, so one port can be counted and listed up to three times; an absent one
        // is null and passed over.
        for (LilvNode* n : {def, min, max})
            if (n != nullptr && !lilv_node_is_float(n)) {
                ++integerLiterals;
                literals += symbol + " ";
            }
        for (LilvNode* n : {def, min, max})
            lilv_node_free(n);
    }
    for (LilvNode* n : {control, integer, toggled, unit})
        lilv_node_free(n);
    // Guards the next check against passing for want of ports to look at.
    check(floatPorts > 20, "float control ports: " + std::to_string(floatPorts));
    check(integerLiterals == 0, "float ports with integer literals: " + literals);
    check(withoutUnit == 0, "control ports without a unit: " + missing);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <session|learn|presets|metadata|hosts|all> <Kelvora-Master.lv2> [work folder]\n",
                     argv[0]);
        return 2;
    }
    // The returned name, not the argument itself, selects the check below.
    const std::string which = kelvora_host::checkInLocale(argv[1]);
    const std::string work = argc > 3 ? argv[3] : fs::temp_directory_path().string();
    fs::create_directories(work);
    // Lives until the end of main(), longer than any instance the checks create.
    World w(argv[2]);
    if (w.plugin == nullptr) {
        std::fprintf(stderr, "no plug-in %s in %s\n", kUri, argv[2]);
        // 2 means that the checks could not start; once they have run, the exit code is 0 or 1.
        return 2;
    }
    if (which == "session" || which == "all")
        checkSession(w, work);
    if (which == "learn" || which == "all")
        checkLearnedProfileSurvives(w, work);
    if (which == "presets" || which == "all")
        checkPresets(w);
    if (which == "metadata" || which == "all")
        checkMetadata(w);
    if (which == "hosts" || which == "all")
        checkHostDifferences(w);
    std::printf("%s: %d failure(s)\n", which.c_str(), failures);
    return failures == 0 ? 0 : 1;
}
