// Hardware-queue maps from a virtio transport's interrupt affinity: each
// queue takes the CPUs of its vector, counted from the first vector and
// placed after the map's offset; without affinity, or with a queue lacking
// a mask, the default spreading decides.
#include <gtest/gtest.h>
#include <norix/blk-mq.h>
#include <norix/blk-mq-virtio.h>
#include <norix/virtio_config.h>
#include <map>

namespace {

constexpr unsigned int kDefaultSpread = 99;
int default_spread_calls;
std::map<int, struct cpumask> vector_masks;  // vector -> affinity; absent means none

const struct cpumask *model_affinity(struct virtio_device *, int index)
{
    auto it = vector_masks.find(index);
    return it == vector_masks.end() ? nullptr : &it->second;
}

struct cpumask mask_of(std::initializer_list<unsigned int> cpus)
{
    struct cpumask m = {};
    for (unsigned int cpu : cpus) cpumask_set_cpu(cpu, &m);
    return m;
}

}  // namespace

// The block core's default spreading, seen here only as a marker.
void blk_mq_map_queues(struct blk_mq_queue_map *qmap)
{
    default_spread_calls++;
    for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) qmap->mq_map[cpu] = kDefaultSpread;
}

TEST(VirtioQueueMap, FollowsAffinityOrFallsBack)
{
    struct Case {
        const char *what;
        bool has_op;
        std::map<int, struct cpumask> masks;
        unsigned int nr_queues, offset;
        int first_vec;
        std::vector<unsigned int> want;  // per CPU
        int want_default;
    } cases[] = {
        {"each queue takes its vector's CPUs", true, {{2, mask_of({1})}, {3, mask_of({0})}}, 2, 3, 2, {4, 3}, 0},
        {"one vector covering both CPUs", true, {{1, mask_of({0, 1})}}, 1, 0, 1, {0, 0}, 0},
        {"a queue without a mask", true, {{0, mask_of({0})}}, 2, 0, 0, {kDefaultSpread, kDefaultSpread}, 1},
        {"a transport without affinity", false, {{0, mask_of({0, 1})}}, 1, 0, 0, {kDefaultSpread, kDefaultSpread}, 1},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        struct virtio_config_ops ops = {};
        if (c.has_op)
            ops.get_vq_affinity = model_affinity;
        struct virtio_device vdev = {};
        vdev.config = &ops;
        vector_masks = c.masks;
        default_spread_calls = 0;
        unsigned int mq_map[NR_CPUS] = {};
        struct blk_mq_queue_map qmap = {mq_map, c.nr_queues, c.offset};
        blk_mq_virtio_map_queues(&qmap, &vdev, c.first_vec);
        EXPECT_EQ(default_spread_calls, c.want_default);
        for (unsigned int cpu = 0; cpu < NR_CPUS; cpu++) EXPECT_EQ(mq_map[cpu], c.want[cpu]) << "cpu " << cpu;
    }
}
