#pragma once
// Clock consumers: handles on the clocks a driver needs, switched in two
// steps (prepare may sleep, enable may not), with rate, parent, accuracy,
// phase and duty cycle.
#include <norix/types.h>
#include <norix/err.h>

struct device;
struct device_node;
struct clk;
struct clk_hw;

struct clk_bulk_data {
    const char *id;
    struct clk *clk;
};

struct clk *clk_get(struct device *dev, const char *id);
struct clk *clk_get_sys(const char *dev_id, const char *con_id);
void clk_put(struct clk *clk);
bool clk_is_match(const struct clk *p, const struct clk *q);

struct clk *devm_clk_get(struct device *dev, const char *id);
struct clk *devm_clk_get_prepared(struct device *dev, const char *id);
struct clk *devm_clk_get_enabled(struct device *dev, const char *id);
struct clk *devm_clk_get_optional(struct device *dev, const char *id);
struct clk *devm_clk_get_optional_prepared(struct device *dev, const char *id);
struct clk *devm_clk_get_optional_enabled(struct device *dev, const char *id);
void devm_clk_put(struct device *dev, struct clk *clk);
struct clk *devm_get_clk_from_child(struct device *dev, struct device_node *np, const char *con_id);

int clk_bulk_get(struct device *dev, int num_clks, struct clk_bulk_data *clks);
int clk_bulk_get_optional(struct device *dev, int num_clks, struct clk_bulk_data *clks);
int clk_bulk_get_all(struct device *dev, struct clk_bulk_data **clks);
void clk_bulk_put(int num_clks, struct clk_bulk_data *clks);
void clk_bulk_put_all(int num_clks, struct clk_bulk_data *clks);
int clk_bulk_prepare(int num_clks, const struct clk_bulk_data *clks);
void clk_bulk_unprepare(int num_clks, const struct clk_bulk_data *clks);
int clk_bulk_enable(int num_clks, const struct clk_bulk_data *clks);
void clk_bulk_disable(int num_clks, const struct clk_bulk_data *clks);
int devm_clk_bulk_get(struct device *dev, int num_clks, struct clk_bulk_data *clks);
int devm_clk_bulk_get_optional(struct device *dev, int num_clks, struct clk_bulk_data *clks);
int devm_clk_bulk_get_all(struct device *dev, struct clk_bulk_data **clks);

int clk_prepare(struct clk *clk);
void clk_unprepare(struct clk *clk);
int clk_enable(struct clk *clk);
void clk_disable(struct clk *clk);
int clk_prepare_enable(struct clk *clk);
void clk_disable_unprepare(struct clk *clk);
bool __clk_is_enabled(struct clk *clk);
bool clk_is_enabled_when_prepared(struct clk *clk);

unsigned long clk_get_rate(struct clk *clk);
long clk_round_rate(struct clk *clk, unsigned long rate);
int clk_set_rate(struct clk *clk, unsigned long rate);
int clk_set_parent(struct clk *clk, struct clk *parent);
struct clk *clk_get_parent(struct clk *clk);
bool clk_has_parent(const struct clk *clk, const struct clk *parent);
long clk_get_accuracy(struct clk *clk);
int clk_get_phase(struct clk *clk);
int clk_set_phase(struct clk *clk, int degrees);
int clk_get_scaled_duty_cycle(struct clk *clk, unsigned int scale);
int clk_set_duty_cycle(struct clk *clk, unsigned int num, unsigned int den);

struct clk *of_clk_get(struct device_node *np, int index);
struct clk *of_clk_get_by_name(struct device_node *np, const char *name);
