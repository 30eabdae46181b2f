# Debian's own kernel for scripts/vm-run: fetched, unpacked and made bootable once per cache,
# never installed on the host. Sourced by bash.
#
# The cache holds one directory per kernel release (vmlinux, config, lib/modules, and one
# initramfs per version of vm-init and its modules), "package" (the kernel package that
# linux-image-amd64 depended on when the package lists were last read) and "lock". Everything
# is made under the lock in a scratch name and renamed into place, so a reader sees a whole
# file or none.

# The modules the initramfs needs to mount the host's / over 9p and put an overlay on it.
vm_initramfs_modules="9pnet_virtio 9p virtio_pci overlay"
vm_init=$(dirname "${BASH_SOURCE[0]}")/vm-init

vm_cache_dir() {
  if [ -n "${PONTIL_VM_CACHE:-}" ]; then
    echo "$PONTIL_VM_CACHE"
  elif [ -n "${XDG_CACHE_HOME:-}" ]; then
    echo "$XDG_CACHE_HOME/pontil-vm"
  elif [ -n "${HOME:-}" ]; then
    echo "$HOME/.cache/pontil-vm"
  else
    return 1
  fi
}

vm_depended_package() {
  apt-cache depends linux-image-amd64 2>/dev/null |
    awk '$1 == "Depends:" && $2 ~ /^linux-image-[0-9].*-amd64$/ { print $2; exit }'
}

# The generic flavour's package that linux-image-amd64 depends on. Asking apt takes most of
# a second, so the answer is kept until the package lists change; where apt knows no lists
# yet, they are fetched first.
vm_kernel_package() {
  local dir=$1 package new
  if [ -s "$dir/package" ] && [ -z "$(find /var/lib/apt/lists -maxdepth 1 -newer "$dir/package" \
    -name '*_Packages*' 2>/dev/null | head -n 1)" ]; then
    cat "$dir/package"
    return
  fi
  package=$(vm_depended_package)
  if [ -z "$package" ]; then
    apt-get update -qq >&2 || return 1
    package=$(vm_depended_package)
  fi
  [ -n "$package" ] || return 1
  new=$(mktemp "$dir/package.XXXXXX") && echo "$package" >"$new" && mv "$new" "$dir/package"
  echo "$package"
}

# The image's payload is xz (Debian's CONFIG_KERNEL_XZ): the ELF vmlinux starts at the first
# xz stream and boots by its PVH entry, without seconds of emulated decompression.
vm_extract_vmlinux() {
  local image=$1 out=$2 offset
  offset=$(LC_ALL=C grep -obUaP '\xfd7zXZ\x00' "$image" | head -n 1 | cut -d: -f1)
  [ -n "$offset" ] || return 1
  tail -c +$((offset + 1)) "$image" | xz -dc --single-stream >"$out" || return 1
  [ "$(head -c 4 "$out" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]
}

# Unpacks the package into $1/new, makes vmlinux there, indexes the modules and renames the
# result to $1/RELEASE.
vm_unpack_kernel() {
  local dir=$1 package=$2 new=$1/new release=${2#linux-image-}
  rm -rf "$new" && mkdir -p "$new/download" || return 1
  if ! (cd "$new/download" && apt-get download -q "$package" >/dev/null 2>&1); then
    apt-get update -qq >&2 && (cd "$new/download" && apt-get download -q "$package" >&2) ||
      return 1
  fi
  dpkg-deb -x "$new"/download/*.deb "$new" && rm -rf "$new/download" &&
    [ -d "$new/lib/modules/$release" ] &&
    depmod -b "$new" "$release" &&
    vm_extract_vmlinux "$new/boot/vmlinuz-$release" "$new/vmlinux" &&
    cp "$new/boot/config-$release" "$new/config" &&
    rm -rf "$new/boot" "$new/usr" &&
    echo "$release" >"$new/release" &&
    mv "$new" "$dir/$release"
}

# The initramfs: busybox, the modules in their load order and vm-init, uncompressed (unpacking
# costs more than reading under emulation).
vm_make_initramfs() {
  local kernel=$1 out=$2 release tree ko
  release=$(cat "$kernel/release")
  tree=$(mktemp -d "$kernel/initramfs.XXXXXX") || return 1
  mkdir -p "$tree/bin" "$tree/modules" &&
    cp /bin/busybox "$tree/bin/busybox" &&
    cp "$vm_init" "$tree/init" && chmod 755 "$tree/init" || return 1
  for ko in $vm_initramfs_modules; do
    modprobe -d "$kernel" -S "$release" --show-depends "$ko" || return 1
  done | awk '$1 == "insmod" && !seen[$2]++ { print $2 }' >"$tree/paths" || return 1
  while read -r ko; do
    cp "$ko" "$tree/modules/" && basename "$ko" >>"$tree/modules/order" || return 1
  done <"$tree/paths"
  rm "$tree/paths" &&
    (cd "$tree" && find . -mindepth 1 | busybox cpio -o -H newc -R 0:0 2>/dev/null) \
      >"$out.new" &&
    mv "$out.new" "$out" &&
    rm -rf "$tree"
}

# Names the initramfs after what it is made of besides the kernel.
vm_initramfs_key() {
  { cat "$vm_init" && echo "$vm_initramfs_modules"; } | cksum | cut -d' ' -f1
}

# Prints the kernel's directory and its initramfs, one a line, making what is missing under
# the cache's lock; concurrent runs wait for one preparation.
vm_prepare_kernel() {
  local dir=$1 package kernel initramfs
  mkdir -p "$dir" || return 1
  package=$(vm_kernel_package "$dir") || return 1
  kernel=$dir/${package#linux-image-}
  initramfs=$kernel/initramfs-$(vm_initramfs_key)
  if [ ! -f "$kernel/release" ] || [ ! -f "$initramfs" ]; then
    (
      flock 9 || exit 1
      [ -f "$kernel/release" ] || vm_unpack_kernel "$dir" "$package" || exit 1
      [ -f "$initramfs" ] || vm_make_initramfs "$kernel" "$initramfs"
    ) 9>>"$dir/lock" || return 1
  fi
  printf '%s\n%s\n' "$kernel" "$initramfs"
}

# KVM only where it runs a stock kernel: a /dev/kvm without the CPU's vmx or svm is a software
# virtualisation that stops on common instructions (cmpxchg16b, xrstor), so TCG runs there.
# PONTIL_VM_ACCEL=tcg or kvm overrides.
vm_accelerator() {
  if [ -n "${PONTIL_VM_ACCEL:-}" ]; then
    echo "$PONTIL_VM_ACCEL"
  elif [ -r /dev/kvm ] && [ -w /dev/kvm ] && grep -qwE 'vmx|svm' /proc/cpuinfo; then
    echo kvm
  else
    echo tcg
  fi
}
