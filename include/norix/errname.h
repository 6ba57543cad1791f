#pragma once
// The name of an error number ("-EINVAL"; "EINVAL" for a positive one), or
// null when it has none.
const char *errname(int err);
