// Recording what one scan found: every process pinned and sorted, all
// checked before any is touched, the relaunches prepared meanwhile.
#include "record.h"

#include <algorithm>
#include <string>

#include "batch.h"
#include "check.h"
#include "find.h"
#include "identity.h"
#include "log.h"
#include "platform.h"
#include "proc.h"
#include "ready.h"
#include "recipe.h"
#include "refusal.h"
#include "relaunch.h"
#include "rm_limits.h"
#include "supervisors.h"
#include "unit_ready.h"
#include "units.h"

// Pinned and classified; a managed one keeps no recipe.
static Refusal
ReadFound(const Found &one, const std::vector<Unit> &known, Recipe *recipe, Unit *unit,
          Supervised *supervised, const char **step, int *error)
{
    Refusal refusal = PinProcess(one.pid, &one.start, recipe, step, error);
    if (refusal == Refusal::None)
        refusal = ClassifyProcess(known, recipe, unit, supervised, step, error);
    if (recipe->pidfd >= 0 && !PidfdAlive(recipe->pidfd))
        refusal = Refusal::Gone;
    if (refusal != Refusal::None || supervised->supervisor != 0 || !unit->name.empty())
        CloseRecipeFiles(recipe);
    return refusal;
}

// A parent or session of its own among those already stopped, or a start
// after the first signal: it came out of the restart itself. An earlier
// parent counts only while its pidfd shows it is still that process.
static bool
FromEarlier(const Recipe &recipe, const Batch &earlier)
{
    for (const Recipe &other : earlier.recipes)
        if ((other.pid == recipe.ppid && PidfdAlive(other.pidfd)) ||
            other.session == recipe.session)
            return true;
    uint64_t signal = FileTimeValue(earlier.first_signal);
    return signal != 0 && FileTimeValue(recipe.start) >= signal;
}

// Workers are known only once the whole set is: a plain process whose
// parent is also affected.
static void
MarkWorkers(std::vector<Recipe> *recipes, const Batch *earlier)
{
    for (Recipe &recipe : *recipes)
        recipe.relaunch =
            std::none_of(recipes->begin(), recipes->end(),
                         [&](const Recipe &other) { return other.pid == recipe.ppid; }) &&
            (earlier == nullptr || !FromEarlier(recipe, *earlier));
}

static void
AddToUnit(std::vector<Unit> *units, const Unit &unit, pid_t pid)
{
    for (Unit &known : *units) {
        if (known.name == unit.name && known.manager_uid == unit.manager_uid &&
            known.user_manager == unit.user_manager) {
            known.pids.push_back(pid);
            return;
        }
    }
    units->push_back(unit);
    if (units->back().pids.empty())
        units->back().pids.push_back(pid);
}

// The unit or supervised program one of whose found processes is this
// process's parent, or null.
template <typename Managed>
static Managed *
ParentManaged(std::vector<Managed> *managed, const Recipe &recipe)
{
    for (Managed &one : *managed)
        if (std::find(one.pids.begin(), one.pids.end(), recipe.ppid) != one.pids.end())
            return &one;
    return nullptr;
}

// A plain process that a managed one's process forked goes with it (a
// login's sshd, which its session scope holds, with its unit; a child of a
// supervised program with that program): its manager's restart leaves it as
// it would, and the tool never signals it. to_whom ends its line in the log.
template <typename Managed>
static void
LeaveToManaged(std::vector<Recipe> *recipes, std::vector<Managed> *managed,
               std::string (*to_whom)(const Managed &))
{
    for (bool moved = true; moved;) {
        moved = false;
        for (size_t i = 0; i < recipes->size() && !moved; i++) {
            Recipe &recipe = (*recipes)[i];
            Managed *owner = ParentManaged(managed, recipe);
            if (owner == nullptr)
                continue;
            LogInfo("PID %d (%s), a child of PID %d%s", recipe.pid, recipe.exe_path.c_str(),
                    recipe.ppid, to_whom(*owner).c_str());
            owner->pids.push_back(recipe.pid);
            CloseRecipe(&recipe);
            recipes->erase(recipes->begin() + static_cast<long>(i));
            moved = true;
        }
    }
}

static std::string
LeftToUnit(const Unit &unit)
{
    return " of " + unit.name + ", is left to that unit";
}

static std::string
LeftToSupervisor(const Supervised &program)
{
    return std::string(", is left to its supervisor ") + SupervisorName(program.kind);
}

// One supervised program per supervisor and main process.
static void
AddToSupervised(std::vector<Supervised> *programs, const Supervised &program, pid_t pid)
{
    for (Supervised &known : *programs) {
        if (known.supervisor == program.supervisor && known.main == program.main) {
            known.pids.push_back(pid);
            return;
        }
    }
    programs->push_back(program);
    programs->back().pids.push_back(pid);
}

// Pins and sorts every found process; nothing is checked yet but what
// refuses any process.
static Refusal
ReadAll(const std::vector<Found> &found, std::vector<Recipe> *recipes, std::vector<Unit> *units,
        std::vector<Supervised> *programs)
{
    for (const Found &one : found) {
        Recipe recipe;
        Unit unit;
        Supervised program;
        const char *step = "";
        int error = 0;
        Refusal refusal = ReadFound(one, *units, &recipe, &unit, &program, &step, &error);
        // Whether it runs an old copy could not be told: never "not affected".
        if (refusal == Refusal::None && one.root_error != 0) {
            CloseRecipeFiles(&recipe);
            refusal = Refusal::Inaccessible;
            step = "its root directory, where its copy of the path would be";
            error = one.root_error;
        }
        if (refusal == Refusal::Gone)
            continue;
        if (refusal != Refusal::None) {
            recipe.exe_path = ExecutableOf(one.pid);
            LogRefusal(recipe, refusal, step, error);
            return refusal;
        }
        if (program.supervisor != 0)
            AddToSupervised(programs, program, one.pid);
        else if (unit.name.empty())
            recipes->push_back(std::move(recipe));
        else
            AddToUnit(units, unit, one.pid);
    }
    LeaveToManaged(recipes, units, LeftToUnit);
    LeaveToManaged(recipes, programs, LeftToSupervisor);
    return Refusal::None;
}

static Refusal
CheckUnits(std::vector<Unit> *units)
{
    for (Unit &unit : *units) {
        Refusal refusal = CheckUnit(&unit);
        if (refusal != Refusal::None)
            return refusal;
    }
    return Refusal::None;
}

// Each program through its supervisor; one whose main process has gone
// meanwhile is dropped, as a process that exited.
static Refusal
CheckAllSupervised(std::vector<Supervised> *programs)
{
    for (size_t i = 0; i < programs->size();) {
        Supervised &program = (*programs)[i];
        std::string why;
        Refusal refusal = CheckSupervised(&program, &why);
        if (refusal == Refusal::Gone) {
            CloseSupervised(&program);
            programs->erase(programs->begin() + static_cast<long>(i));
            continue;
        }
        if (refusal != Refusal::None) {
            LogWarning("refused: PID %d (%s): %s: %s", program.main,
                       ExecutableOf(program.main).c_str(), RefusalName(refusal), why.c_str());
            return refusal;
        }
        LogInfo("PID %d (%s) is restarted through its supervisor %s", program.main,
                program.exe_path.c_str(), DescribeSupervisor(program).c_str());
        i++;
    }
    return Refusal::None;
}

// What refuses each plain process whatever its place in the set; those
// that have gone meanwhile are dropped.
static Refusal
CheckAllPlain(std::vector<Recipe> *recipes)
{
    for (size_t i = 0; i < recipes->size();) {
        Recipe &recipe = (*recipes)[i];
        Refusal refusal = CheckPlain(&recipe);
        if (refusal == Refusal::Gone) {
            CloseRecipe(&recipe);
            recipes->erase(recipes->begin() + static_cast<long>(i));
            continue;
        }
        if (refusal != Refusal::None) {
            LogRefusal(recipe, refusal, "", 0);
            return refusal;
        }
        i++;
    }
    return Refusal::None;
}

// Its relaunch's child starts taking the recipe while the others are
// checked; it reports later.
static Refusal
StartPreparing(Recipe *recipe, const RmLimits &limits, const char **step, int *error)
{
    *error = StartPrepare(*recipe, limits, &recipe->launch);
    *step = *error != 0 ? "fork" : "";
    return *error != 0 ? Refusal::Preflight : Refusal::None;
}

// Each process that will be relaunched on its own passes every check
// before any is touched; those that have gone meanwhile are dropped.
static Refusal
CheckAllRelaunchable(std::vector<Recipe> *recipes, const RmLimits &limits)
{
    long parents_until = 0;
    for (size_t i = 0; i < recipes->size();) {
        Recipe &recipe = (*recipes)[i];
        const char *step = "";
        int error = 0;
        std::string which;
        Refusal refusal = recipe.relaunch ? CheckRelaunchable(&recipe, limits, &parents_until,
                                                              &step, &error, &which)
                                          : Refusal::None;
        if (refusal == Refusal::None && recipe.relaunch)
            refusal = StartPreparing(&recipe, limits, &step, &error);
        if (!PidfdAlive(recipe.pidfd))
            refusal = Refusal::Gone;
        if (refusal == Refusal::Gone) {
            CloseRecipe(&recipe);
            recipes->erase(recipes->begin() + static_cast<long>(i));
            continue;
        }
        if (refusal != Refusal::None) {
            LogRefusal(recipe, refusal, step, error);
            return refusal;
        }
        i++;
    }
    return Refusal::None;
}

// Every relaunch child took the whole recipe while the others were
// checked; the first that could not refuses the call, naming its step.
Refusal
AwaitRelaunchesPrepared(std::vector<Recipe> *recipes)
{
    for (Recipe &recipe : *recipes) {
        // A prepared child's pidfd is open: one from an earlier round.
        if (!recipe.relaunch || recipe.launch.pidfd >= 0 || AwaitPrepared(&recipe.launch) == 0)
            continue;
        LogRefusal(recipe, Refusal::Preflight, recipe.launch.step, recipe.launch.error);
        return Refusal::Preflight;
    }
    return Refusal::None;
}

// A failure that can be foreseen refuses now, not once the daemon is down.
static Refusal
CheckPortsRebindable(const std::vector<Recipe> &recipes)
{
    for (const Recipe &recipe : recipes) {
        std::string ports = recipe.relaunch ? PortsItCannotBind(recipe) : "";
        if (!ports.empty()) {
            LogRefusal(recipe, Refusal::Preflight, ports.c_str(), 0);
            return Refusal::Preflight;
        }
    }
    return Refusal::None;
}

// Each found process is pinned, sorted and checked; the relaunched ones'
// recipes are completed, and their children started preparing, only once
// every check has passed.
Refusal
CheckAffected(const std::vector<Found> &found, const Batch *earlier, const RmLimits &limits,
              std::vector<Recipe> *recipes, std::vector<Unit> *units,
              std::vector<Supervised> *programs)
{
    Refusal refusal = ReadAll(found, recipes, units, programs);
    if (refusal == Refusal::None)
        refusal = CheckUnits(units);
    if (refusal == Refusal::None)
        refusal = CheckAllSupervised(programs);
    if (refusal == Refusal::None)
        refusal = CheckAllPlain(recipes);
    if (refusal != Refusal::None)
        return refusal;
    MarkWorkers(recipes, earlier);
    refusal = CheckAllRelaunchable(recipes, limits);
    if (refusal != Refusal::None)
        return refusal;
    RecordListeners(recipes);
    RecordUnitListeners(units);
    RecordSupervisedListeners(programs);
    return CheckPortsRebindable(*recipes);
}

Refusal
RecordAffected(const std::vector<Found> &found, const Batch *earlier, const RmLimits &limits,
               std::vector<Recipe> *recipes, std::vector<Unit> *units,
               std::vector<Supervised> *programs)
{
    Refusal refusal = CheckAffected(found, earlier, limits, recipes, units, programs);
    return refusal == Refusal::None ? AwaitRelaunchesPrepared(recipes) : refusal;
}
