// The writers of the three formats, each over its own tables. Local helpers of the formats,
// free to rename.
#pragma once

#include <vector>

#include "export_formats.h"

export_result write_networkd(const std::vector<export_bridge> &bridges);
export_result write_network_manager(const std::vector<export_bridge> &bridges);
export_result write_iproute2(const std::vector<export_bridge> &bridges);
