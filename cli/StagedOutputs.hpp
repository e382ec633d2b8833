#pragma once
// A set of output files that appears all together or not at all. Each output is first
// written complete under a staged name next to its destination; commit() then moves the
// whole set into place, keeping every file it replaces aside until all moves succeeded, and
// puts them back if one fails. Names, all in the destination's folder:
//   <destination>.kelvora-<pid>-<n>.part  the staged output n (its writer's own temporary
//                                         file adds ".kelvora-<tick>-<count>.tmp")
//   <destination>.kelvora-<pid>-<n>.new   while moving: device and inode of the staged file
//   <destination>.kelvora-<pid>-<n>.old   while moving: the file the destination held
// A run that dies leaves some of these behind. recoverAbandonedOutputs() finds them by the
// process id in the name: while any staged file of that run remains, its move had not
// finished and is undone; otherwise the move had finished and only the leftovers go.
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace kelvora {

class StagedOutputs {
public:
    explicit StagedOutputs(std::vector<std::string> destinations);
    ~StagedOutputs();
    StagedOutputs(const StagedOutputs&) = delete;
    StagedOutputs& operator=(const StagedOutputs&) = delete;

    std::size_t size() const noexcept { return destinations.size(); }
    const std::string& destination(std::size_t n) const { return destinations[n]; }
    // Where output n is to be written before commit().
    const std::string& stagedPath(std::size_t n) const { return staged[n]; }

    // Moves every staged file over its destination, all or none. A destination that is a
    // folder, or any failed step, undoes what was moved and throws OfflineError "No se
    // completo la exportacion; el archivo anterior se ha conservado.": every destination
    // then holds what it held before and no staged file remains.
    void commit();

    // Removes the staged files (the job ends without output). Also done by the destructor
    // of a set that was not committed.
    void discard() noexcept;

private:
    std::vector<std::string> destinations;
    std::vector<std::string> staged;
    bool committed = false;
};

// Finishes or undoes, in `folder`, the moves of kelvora runs that are no longer running, and
// removes their staged and temporary files. Files of running processes and names that do
// not follow the pattern are left alone; nothing here fails.
void recoverAbandonedOutputs(const std::string& folder);

// Held while a set of outputs is being moved into place: whoever ends the process abruptly
// (a second Ctrl-C) takes it first, so a move is never cut in half by the tool itself.
std::mutex& outputsMoving();

} // namespace kelvora
