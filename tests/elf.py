"""What the dynamic loader reads of a 64-bit little-endian ELF shared object (x86-64, aarch64): the libraries
it needs, the symbols it exports, the symbols it leaves to others with the version it asks for each, and the
versions it asks of each library. Read with the standard library alone, so that the wheel's tests need no
binutils on the machine that runs them."""

import struct
from dataclasses import dataclass, field

# Dynamic section tags
DT_NULL, DT_NEEDED, DT_STRTAB, DT_SYMTAB, DT_STRSZ, DT_SYMENT = 0, 1, 5, 6, 10, 11
DT_GNU_HASH, DT_HASH = 0x6FFFFEF5, 4
DT_VERSYM, DT_VERNEED, DT_VERNEEDNUM = 0x6FFFFFF0, 0x6FFFFFFE, 0x6FFFFFFF
VER_NDX_GLOBAL, VERSYM_INDEX = 1, 0x7FFF  # versym 0 and 1: no version asked; bit 15 marks a hidden one
PT_LOAD, PT_DYNAMIC = 1, 2
SHN_UNDEF = 0
STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE = 1, 2, 10
STV_DEFAULT, STV_PROTECTED = 0, 3


@dataclass
class DynamicInfo:
    needed: list = field(default_factory=list)      # DT_NEEDED sonames, in order
    exported: set = field(default_factory=set)      # defined symbols that other objects can bind to
    undefined: set = field(default_factory=set)     # symbols that the loader must find elsewhere
    versions: dict = field(default_factory=dict)    # soname -> version names asked of it (GLIBC_2.14, ...)
    undefined_versions: dict = field(default_factory=dict)  # undefined symbol -> its version name, or None
    weak_undefined: set = field(default_factory=set)  # undefined symbols that may stay unresolved (STB_WEAK)


def read_dynamic(path):
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError(f"{path} is not a 64-bit little-endian ELF file")
    phoff, = struct.unpack_from("<Q", data, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", data, 0x36)
    loads, dynamic = [], None
    for i in range(phnum):
        p_type, _, p_offset, p_vaddr, _, p_filesz, _, _ = struct.unpack_from("<IIQQQQQQ", data, phoff + i * phentsize)
        if p_type == PT_LOAD:
            loads.append((p_vaddr, p_offset, p_filesz))
        elif p_type == PT_DYNAMIC:
            dynamic = (p_offset, p_filesz)
    if dynamic is None:
        raise ValueError(f"{path} has no dynamic section")

    def offset(address):
        for vaddr, off, size in loads:
            if vaddr <= address < vaddr + size:
                return address - vaddr + off
        raise ValueError(f"address {address:#x} is in no loaded segment of {path}")

    entries = []
    for i in range(dynamic[1] // 16):
        tag, value = struct.unpack_from("<qQ", data, dynamic[0] + 16 * i)
        if tag == DT_NULL:
            break
        entries.append((tag, value))
    tags = dict(entries)
    strtab = offset(tags[DT_STRTAB])

    def string(index):
        end = data.index(b"\0", strtab + index)
        return data[strtab + index:end].decode()

    info = DynamicInfo(needed=[string(v) for t, v in entries if t == DT_NEEDED])
    # DT_VERNEED: per needed file, the versions asked of it, each under the index (vna_other) that the
    # symbols' entries in DT_VERSYM give
    asked = {}
    if DT_VERNEED in tags:
        entry = offset(tags[DT_VERNEED])
        for _ in range(tags[DT_VERNEEDNUM]):
            _, count, file, aux, next_entry = struct.unpack_from("<HHIII", data, entry)
            names = info.versions.setdefault(string(file), set())
            at = entry + aux
            for _ in range(count):
                _, _, index, name, next_aux = struct.unpack_from("<IHHII", data, at)
                names.add(string(name))
                asked[index] = string(name)
                at += next_aux
            entry += next_entry
    versym = offset(tags[DT_VERSYM]) if DT_VERSYM in tags else None
    for i, (name, defined, binding, visibility) in enumerate(_symbols(data, tags, offset, string)):
        if not name:
            continue
        if not defined:
            info.undefined.add(name)
            if binding == STB_WEAK:
                info.weak_undefined.add(name)
            index = struct.unpack_from("<H", data, versym + 2 * i)[0] & VERSYM_INDEX if versym else 0
            if index > VER_NDX_GLOBAL and index not in asked:
                raise ValueError(f"{path}: {name} has version index {index}, which DT_VERNEED does not define")
            info.undefined_versions[name] = asked[index] if index > VER_NDX_GLOBAL else None
        elif binding in (STB_GLOBAL, STB_WEAK, STB_GNU_UNIQUE) and visibility in (STV_DEFAULT, STV_PROTECTED):
            info.exported.add(name)
    return info


def _symbols(data, tags, offset, string):
    """(name, defined, binding, visibility) of every entry of the dynamic symbol table."""
    symtab = offset(tags[DT_SYMTAB])
    size = tags.get(DT_SYMENT, 24)
    for i in range(_symbol_count(data, tags, offset)):
        name, info, other, shndx = struct.unpack_from("<IBBH", data, symtab + i * size)
        yield string(name), shndx != SHN_UNDEF, info >> 4, other & 3


def _symbol_count(data, tags, offset):
    # The dynamic section does not give the table's length: the hash table does.
    if DT_HASH in tags:
        return struct.unpack_from("<II", data, offset(tags[DT_HASH]))[1]
    table = offset(tags[DT_GNU_HASH])
    nbuckets, symoffset, bloom_size, _ = struct.unpack_from("<IIII", data, table)
    buckets = table + 16 + 8 * bloom_size
    chains = buckets + 4 * nbuckets
    last = max(struct.unpack_from(f"<{nbuckets}I", data, buckets), default=0)
    if last < symoffset:
        return symoffset
    while not struct.unpack_from("<I", data, chains + 4 * (last - symoffset))[0] & 1:
        last += 1
    return last + 1
