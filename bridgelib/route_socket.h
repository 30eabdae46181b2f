// The bridge layer's rtnetlink sockets: connected to the kernel, and read for the kernel's
// datagrams alone. Internal to the bridge layer.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Connects fd to the kernel (port id 0), after which it refuses any other sender's
// datagrams: 0 or the errno value, also left in errno.
int br_connect_to_kernel(int fd);

// A NETLINK_ROUTE socket connected to the kernel, emptied of what other senders queued
// before the connect: its descriptor, or -1 with errno.
int br_open_route_socket(void);

// Takes the next queued datagram that the kernel sent, without waiting, passing over any
// other sender's: its true length (more than size when it was cut), or -1 with errno.
ssize_t br_receive_from_kernel(int fd, void *buffer, size_t size);
