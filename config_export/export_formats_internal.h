// The writers of the three formats, each over its own tables. Internal to the formats.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "export_formats.h"
#include "export_rows.h"

// How a format that writes a file per link makes them: why it cannot take a name as it is
// (nullptr where it can), a bridge's own files, and one port's file.
struct link_file_writer {
  const char *(*name_refusal)(const std::string &name);
  std::function<void(const export_bridge &, std::vector<export_file> *)> bridge_files;
  std::function<export_file(const export_bridge &, const export_port &)> port_file;
};

// Every bridge's files and its ports', in order; a bridge or port whose name the format does
// not take is a note instead, and a bridge left out takes its ports with it.
export_result write_link_files(const std::vector<export_bridge> &bridges,
                               const link_file_writer &writer);

export_result write_networkd(const std::vector<export_bridge> &bridges);
export_result write_network_manager(const std::vector<export_bridge> &bridges);
export_result write_iproute2(const std::vector<export_bridge> &bridges);

// A format's tables of keys, by which its reader reads back what its writer wrote.
struct format_tables {
  const key_row *bridge_rows;  // indexed by export_bridge_setting
  const key_row *port_rows;    // indexed by export_port_setting
  format_words words;
};
extern const format_tables networkd_tables;
extern const format_tables network_manager_tables;
extern const format_tables iproute2_tables;
