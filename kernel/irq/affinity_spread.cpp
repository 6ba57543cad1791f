// Spreading the vectors of a multi-vector device over the CPUs: each set
// of vectors gets groups of CPUs laid out evenly, the leading and trailing
// vectors the default affinity.
#include <norix/interrupt.h>
#include <norix/bug.h>
#include <norix/cpu.h>
#include <norix/group_cpus.h>
#include <norix/irq.h>
#include <norix/slab.h>

static void default_calc_sets(struct irq_affinity *affd, unsigned int affvecs)
{
    affd->nr_sets = 1;
    affd->set_size[0] = affvecs;
}

struct irq_affinity_desc *irq_create_affinity_masks(unsigned int nvecs, struct irq_affinity *affd)
{
    unsigned int affvecs, curvec, usedvecs, i;
    struct irq_affinity_desc *masks;

    if (nvecs > affd->pre_vectors + affd->post_vectors)
        affvecs = nvecs - affd->pre_vectors - affd->post_vectors;
    else
        affvecs = 0;

    // The driver may adjust its sets even when nothing is to be spread.
    if (!affd->calc_sets)
        affd->calc_sets = default_calc_sets;
    affd->calc_sets(affd, affvecs);

    if (WARN_ON_ONCE(affd->nr_sets > IRQ_AFFINITY_MAX_SETS))
        return nullptr;
    if (!affvecs)
        return nullptr;

    masks = static_cast<struct irq_affinity_desc *>(kcalloc(nvecs, sizeof(*masks), GFP_KERNEL));
    if (!masks)
        return nullptr;

    for (curvec = 0; curvec < affd->pre_vectors; curvec++)
        cpumask_copy(&masks[curvec].mask, &irq_default_affinity);

    for (i = 0, usedvecs = 0; i < affd->nr_sets; i++) {
        unsigned int this_vecs = affd->set_size[i];
        struct cpumask *result = group_cpus_evenly(this_vecs);
        if (!result) {
            kfree(masks);
            return nullptr;
        }
        for (unsigned int j = 0; j < this_vecs; j++)
            cpumask_copy(&masks[curvec + j].mask, &result[j]);
        kfree(result);
        curvec += this_vecs;
        usedvecs += this_vecs;
    }

    // The trailing vectors, and any the sets left over.
    if (usedvecs >= affvecs)
        curvec = affd->pre_vectors + affvecs;
    else
        curvec = affd->pre_vectors + usedvecs;
    for (; curvec < nvecs; curvec++)
        cpumask_copy(&masks[curvec].mask, &irq_default_affinity);

    for (i = affd->pre_vectors; i < nvecs - affd->post_vectors; i++)
        masks[i].is_managed = 1;
    return masks;
}

unsigned int irq_calc_affinity_vectors(unsigned int minvec, unsigned int maxvec, const struct irq_affinity *affd)
{
    unsigned int resv = affd->pre_vectors + affd->post_vectors;
    unsigned int set_vecs;

    if (resv > minvec)
        return 0;
    if (affd->calc_sets) {
        set_vecs = maxvec - resv;
    } else {
        cpus_read_lock();
        set_vecs = num_possible_cpus();
        cpus_read_unlock();
    }
    return resv + (set_vecs < maxvec - resv ? set_vecs : maxvec - resv);
}
