// The end of a batch.
#include "batch.h"

#include "keeper.h"
#include "lock.h"
#include "platform.h"
#include "relaunch.h"
#include "supervisors.h"

bool
Releasable(const Recipe &recipe)
{
    return recipe.relaunch && recipe.signalled && recipe.exited && !recipe.relaunched;
}

void
ReleaseRelaunch(Batch *batch, size_t i)
{
    Recipe &recipe = batch->recipes[i];
    if (!Releasable(recipe))
        return;
    // Set before the relaunch is told to go, so that a second call for the same recipe finds it no
    // longer Releasable and returns.
    recipe.relaunched = true;
    TellKeeper(&batch->keeper, Note::Relaunched, i, &recipe.launch);
    GoRelaunch(&recipe.launch);
}

void
CloseBatch(Batch *batch)
{
    // Read before ReleaseKeeper, because Unlock must know whether a keeper shared the lock files.
    bool keeper = batch->keeper.pid > 0;
    ReleaseKeeper(&batch->keeper);
    for (Lock &lock : batch->locks)
        Unlock(&lock, keeper);
    batch->locks.clear();
    CloseRecipes(&batch->recipes);
    batch->units.clear();
    CloseAllSupervised(&batch->supervised);
}
