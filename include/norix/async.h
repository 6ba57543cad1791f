#pragma once
// Asynchronous initialisation: waiting for every queued async function.
void async_synchronize_full(void);
