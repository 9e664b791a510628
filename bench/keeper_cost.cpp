// What the keeper adds to a restart: starting one for a batch of one
// process and releasing it, against a bare fork and wait of this process
// measured in the same run. Prints medians.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "batch.h"
#include "find.h"
#include "keeper.h"
#include "measure.h"
#include "proc.h"
#include "record.h"
#include "relaunch.h"
#include "restart_manager.h"

static double
Now()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int
main()
{
    pid_t idle = fork();
    if (idle == 0) {
        for (;;)
            pause();
    }
    ProcStat stat;
    if (!ReadProcStat(idle, &stat))
        return 1;
    Batch batch;
    RecordAffected({Found{idle, ProcessStartTime(stat)}}, {}, LayerLimits(), &batch.recipes,
                   &batch.units, &batch.supervised);
    if (batch.recipes.size() != 1)
        return 1;
    const int rounds = 51;
    std::vector<double> keeper, bare;
    for (int round = 0; round < rounds; round++) {
        double start = Now();
        pid_t child = fork();
        if (child == 0)
            _exit(0);
        waitpid(child, nullptr, 0);
        bare.push_back(Now() - start);

        start = Now();
        if (StartKeeper(batch, LayerLimits(), &batch.keeper) != 0)
            return 1;
        ReleaseKeeper(&batch.keeper);
        keeper.push_back(Now() - start);
    }
    CloseRecipes(&batch.recipes);
    kill(idle, SIGKILL);
    waitpid(idle, nullptr, 0);
    std::printf("\nThe keeper (median of %d rounds)\n", rounds);
    std::printf("  fork and wait of this process:        %8.3f ms\n", Median(bare));
    std::printf("  keeper started and released:          %8.3f ms\n", Median(keeper));
    return 0;
}
