// One row of a table of fixed names: a value and its name. The rows of result_name_table.inc are
// of this type wherever the table is compiled in: the plug-in's result names and zklog's.
#pragma once
#include <stdint.h>

struct NamedValue {
  uint32_t value;
  const char* name;
};
