// The end of a batch.
#include "batch.h"

#include "keeper.h"
#include "lock.h"
#include "platform.h"
#include "relaunch.h"
#include "supervisors.h"

// The keeper's PID is read before ReleaseKeeper gets the keeper, because Unlock must know whether
// one shared the lock files until now.
void
CloseBatch(Batch *batch)
{
    bool keeper = batch->keeper.pid > 0;
    ReleaseKeeper(&batch->keeper);
    for (Lock &lock : batch->locks)
        Unlock(&lock, keeper);
    batch->locks.clear();
    CloseRecipes(&batch->recipes);
    batch->units.clear();
    CloseAllSupervised(&batch->supervised);
}
