#include "x86_decode.h"

#include <cstdint>

namespace {

enum class Imm : uint8_t { kNone, kByte, kWord, kFull, kEnter, kFarPointer, kOffset };

struct Shape {
  bool modrm = false;
  Imm imm = Imm::kNone;
  bool valid = true;
};

Shape OneByteShape(uint8_t op) {
  Shape s;
  if (op < 0x40) {
    switch (op & 7) {
      case 0: case 1: case 2: case 3: s.modrm = true; break;
      case 4: s.imm = Imm::kByte; break;
      case 5: s.imm = Imm::kFull; break;
      default: break;  // push/pop of a segment, daa, das, aaa, aas
    }
    return s;
  }
  if (op < 0x60) return s;
  if (op >= 0x70 && op <= 0x7F) { s.imm = Imm::kByte; return s; }
  if (op >= 0x84 && op <= 0x8F) { s.modrm = true; return s; }
  if (op >= 0x90 && op <= 0x9F) { if (op == 0x9A) s.imm = Imm::kFarPointer; return s; }
  if (op >= 0xA0 && op <= 0xA3) { s.imm = Imm::kOffset; return s; }
  if (op >= 0xB0 && op <= 0xB7) { s.imm = Imm::kByte; return s; }
  if (op >= 0xB8 && op <= 0xBF) { s.imm = Imm::kFull; return s; }
  if (op >= 0xD8 && op <= 0xDF) { s.modrm = true; return s; }
  if (op >= 0xE0 && op <= 0xE7) { s.imm = Imm::kByte; return s; }
  switch (op) {
    case 0x62: case 0x63: case 0xC4: case 0xC5: case 0xD0: case 0xD1: case 0xD2: case 0xD3:
    case 0xF6: case 0xF7: case 0xFE: case 0xFF:
      s.modrm = true; break;
    case 0x69: case 0x81: case 0xC7: s.modrm = true; s.imm = Imm::kFull; break;
    case 0x6B: case 0x80: case 0x82: case 0x83: case 0xC0: case 0xC1: case 0xC6:
      s.modrm = true; s.imm = Imm::kByte; break;
    case 0x68: case 0xA9: case 0xE8: case 0xE9: s.imm = Imm::kFull; break;
    case 0x6A: case 0xA8: case 0xCD: case 0xD4: case 0xD5: case 0xEB: s.imm = Imm::kByte; break;
    case 0xC2: case 0xCA: s.imm = Imm::kWord; break;
    case 0xC8: s.imm = Imm::kEnter; break;
    case 0xEA: s.imm = Imm::kFarPointer; break;
    default: break;  // no operand bytes
  }
  return s;
}

Shape TwoByteShape(uint8_t op) {
  Shape s;
  s.modrm = true;
  switch (op) {
    case 0x04: case 0x0A: case 0x0C: case 0x24: case 0x25: case 0x26: case 0x27: case 0x36:
    case 0x39: case 0x3B: case 0x3C: case 0x3D: case 0x3E: case 0x3F: case 0xA6: case 0xA7:
      s.valid = false; return s;
    case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0B: case 0x0E: case 0x30:
    case 0x31: case 0x32: case 0x33: case 0x34: case 0x35: case 0x37: case 0x77: case 0xA0:
    case 0xA1: case 0xA2: case 0xA8: case 0xA9: case 0xAA:
      s.modrm = false; return s;
    case 0x0F: case 0x70: case 0x71: case 0x72: case 0x73: case 0xA4: case 0xAC: case 0xBA:
    case 0xC2: case 0xC4: case 0xC5: case 0xC6:
      s.imm = Imm::kByte; return s;
    default: break;
  }
  if (op >= 0x80 && op <= 0x8F) { s.modrm = false; s.imm = Imm::kFull; }
  if (op >= 0xC8 && op <= 0xCF) s.modrm = false;  // bswap
  return s;
}

struct Reader {
  const uint8_t* bytes;
  size_t available;
  size_t at = 0;
  bool cut = false;

  uint8_t Byte() {
    if (at >= available || at >= 15) {
      cut = true;
      return 0;
    }
    return bytes[at++];
  }
  // Up to 6 bytes (a far pointer); the low 32 bits are the value.
  uint32_t Le(unsigned n) {
    uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i) v |= static_cast<uint64_t>(Byte()) << (8 * i);
    return static_cast<uint32_t>(v);
  }
};

unsigned Bit(unsigned reg) { return 1u << (reg & 7); }

}  // namespace

X86Insn DecodeX86(const uint8_t* bytes, size_t available, uint32_t address) {
  X86Insn insn;
  Reader r{bytes, available};
  bool operand16 = false, address16 = false, rep = false;
  uint8_t op = 0;
  for (;;) {
    op = r.Byte();
    if (r.cut) return insn;
    if (op == 0x66) operand16 = true;
    else if (op == 0x67) address16 = true;
    else if (op == 0xF2 || op == 0xF3) rep = true;
    else if (op == 0xF0 || op == 0x2E || op == 0x36 || op == 0x3E || op == 0x26 || op == 0x64 || op == 0x65) {
    } else break;
  }
  bool twoByte = false;
  uint8_t map3 = 0;  // 0x38 or 0x3A after 0F
  Shape shape;
  bool vex = false;
  if (op == 0x0F) {
    twoByte = true;
    op = r.Byte();
    if (op == 0x38 || op == 0x3A) {
      map3 = op;
      op = r.Byte();
      shape.modrm = true;
      shape.imm = map3 == 0x3A ? Imm::kByte : Imm::kNone;
    } else {
      shape = TwoByteShape(op);
    }
  } else if ((op == 0xC4 || op == 0xC5) && r.at < available && bytes[r.at] >= 0xC0) {
    // VEX: in 32-bit code, les/lds cannot take a register operand.
    vex = true;
    unsigned map = 1;
    if (op == 0xC4) {
      map = r.Byte() & 0x1F;
      r.Byte();
    } else {
      r.Byte();
    }
    op = r.Byte();
    if (map < 1 || map > 3) return insn;
    shape.modrm = !(map == 1 && op == 0x77);
    shape.imm = (map == 3 || (map == 1 && ((op >= 0x70 && op <= 0x73) || op == 0xC2 || op == 0xC4 ||
                                           op == 0xC5 || op == 0xC6)))
                    ? Imm::kByte
                    : Imm::kNone;
  } else {
    shape = OneByteShape(op);
  }
  if (r.cut || !shape.valid) return insn;

  uint8_t mod = 3, reg = 0, rm = 0;
  if (shape.modrm) {
    uint8_t m = r.Byte();
    mod = m >> 6;
    reg = (m >> 3) & 7;
    rm = m & 7;
    if (mod != 3) {
      insn.memory = true;
      if (address16) {
        if (mod == 1) r.Le(1);
        else if (mod == 2 || (mod == 0 && rm == 6)) r.Le(2);
      } else {
        if (rm == 4) {
          uint8_t sib = r.Byte();
          insn.scale = static_cast<uint8_t>(1u << (sib >> 6));
          uint8_t index = (sib >> 3) & 7;
          insn.index = index == 4 ? static_cast<uint8_t>(kNoReg) : index;
          insn.base = sib & 7;
          if (insn.base == 5 && mod == 0) {
            insn.base = kNoReg;
            insn.displacement = static_cast<int32_t>(r.Le(4));
          }
        } else if (rm == 5 && mod == 0) {
          insn.displacement = static_cast<int32_t>(r.Le(4));
        } else {
          insn.base = rm;
        }
        if (mod == 1) insn.displacement = static_cast<int8_t>(r.Byte());
        else if (mod == 2) insn.displacement = static_cast<int32_t>(r.Le(4));
      }
    }
  }
  if (!twoByte && !vex && op == 0x62 && mod == 3) return insn;  // no bound with a register

  uint32_t imm = 0;
  Imm immKind = shape.imm;
  if (!twoByte && !vex && (op == 0xF6 || op == 0xF7) && reg < 2) immKind = op == 0xF6 ? Imm::kByte : Imm::kFull;
  switch (immKind) {
    case Imm::kNone: break;
    case Imm::kByte: imm = r.Le(1); break;
    case Imm::kWord: imm = r.Le(2); break;
    case Imm::kFull: imm = r.Le(operand16 ? 2 : 4); break;
    case Imm::kEnter: imm = r.Le(3); break;
    case Imm::kFarPointer: r.Le(operand16 ? 4 : 6); break;
    case Imm::kOffset: r.Le(address16 ? 2 : 4); break;
  }
  if (r.cut) return insn;
  insn.length = static_cast<uint8_t>(r.at);
  insn.flow = X86Flow::kNext;
  const uint32_t next = address + insn.length;
  const int32_t simm8 = static_cast<int8_t>(imm & 0xFF);

  if (address16 && insn.memory) insn.memory = false;  // not modelled; no register facts below
  bool modelled = !(address16 && shape.modrm && mod != 3);
  unsigned read = 0, written = 0;
  if (insn.memory) {
    if (insn.base != kNoReg) read |= Bit(insn.base);
    if (insn.index != kNoReg) read |= Bit(insn.index);
  }
  auto rmRead = [&](bool byte) {
    if (mod == 3) read |= Bit(byte ? rm & 3 : rm);
  };
  // A byte or word written counts as a write of its register: what is read
  // of it afterwards is no longer what the caller left there.
  auto rmWrite = [&](bool byte) {
    if (mod == 3) written |= Bit(byte ? rm & 3 : rm);
  };
  auto regRead = [&](bool byte) { read |= Bit(byte ? reg & 3 : reg); };
  auto regWrite = [&](bool byte) { written |= Bit(byte ? reg & 3 : reg); };
  bool known = modelled;

  if (vex || map3 != 0) {
    known = false;
  } else if (twoByte) {
    if (op >= 0x80 && op <= 0x8F) {
      if (operand16) return X86Insn{};
      insn.flow = X86Flow::kBranch;
      insn.target = next + imm;
      insn.jumpIfAbove = op == 0x87;
    } else if (op == 0x0B) {
      insn.flow = X86Flow::kTrap;
    } else if (op == 0xB6 || op == 0xB7 || op == 0xBE || op == 0xBF) {
      rmRead(op == 0xB6 || op == 0xBE);
      regWrite(false);
    } else if (op >= 0x40 && op <= 0x4F) {
      rmRead(false);
      regRead(false);
      regWrite(false);
    } else if (op == 0xAF) {
      rmRead(false);
      regRead(false);
      regWrite(false);
    } else if (op >= 0x90 && op <= 0x9F) {
      rmWrite(true);
    } else if (op == 0x1F || op == 0x0D || op == 0x18) {
      // the hint nops touch nothing
      insn.padding = op == 0x1F;
    } else if (op == 0xA0 || op == 0xA8) {
      insn.espChange = -4;
    } else if (op == 0xA1 || op == 0xA9) {
      insn.espChange = 4;
    } else if (op == 0xA2) {
      read |= Bit(kEax);
      written |= Bit(kEax) | Bit(kEcx) | Bit(kEdx) | Bit(kEbx);
    } else if (op == 0x31) {
      written |= Bit(kEax) | Bit(kEdx);
    } else {
      known = false;
    }
  } else if (op < 0x40 && (op & 7) < 4) {
    bool byte = (op & 1) == 0;
    bool toReg = (op & 2) != 0;
    unsigned kind = op >> 3;
    bool self = mod == 3 && reg == rm && (kind == 5 || kind == 6);  // sub r,r / xor r,r
    if (!self) {
      rmRead(byte);
      regRead(byte);
    }
    if (kind != 7) {
      if (toReg) regWrite(byte);
      else rmWrite(byte);
    }
    // add/sub esp, reg and the like
    if (kind != 7 && !byte && ((toReg && reg == kEsp) || (!toReg && mod == 3 && rm == kEsp))) insn.espUnknown = true;
    if (kind != 7 && !byte && ((toReg && reg == kEbp) || (!toReg && mod == 3 && rm == kEbp))) insn.ebpWritten = true;
  } else if (op < 0x40) {
    if ((op & 7) == 4 || (op & 7) == 5) {
      read |= Bit(kEax);
      if ((op >> 3) != 7 && (op & 7) == 5) written |= Bit(kEax);
      if (op == 0x3D) {
        insn.cmpReg = kEax;
        insn.cmpImm = imm;
      }
    } else if (op == 0x06 || op == 0x0E || op == 0x16 || op == 0x1E) {
      insn.espChange = -4;
    } else if (op == 0x07 || op == 0x17 || op == 0x1F) {
      insn.espChange = 4;
    } else {
      known = false;  // daa and its kin
    }
  } else if (op < 0x50) {
    read |= Bit(op & 7);
    written |= Bit(op & 7);
    if ((op & 7) == kEsp) insn.espUnknown = true;
    if ((op & 7) == kEbp) insn.ebpWritten = true;
  } else if (op < 0x58) {
    read |= Bit(op & 7);
    insn.espChange = operand16 ? -2 : -4;
  } else if (op < 0x60) {
    written |= Bit(op & 7);
    insn.espChange = operand16 ? 2 : 4;
    if ((op & 7) == kEsp) insn.espUnknown = true;
    if ((op & 7) == kEbp) insn.ebpWritten = true;
  } else if (op >= 0x70 && op <= 0x7F) {
    insn.flow = X86Flow::kBranch;
    insn.target = next + static_cast<uint32_t>(simm8);
    insn.jumpIfAbove = op == 0x77;
  } else if (op >= 0x91 && op <= 0x97) {
    read |= Bit(kEax) | Bit(op & 7);
    written |= Bit(kEax) | Bit(op & 7);
    if ((op & 7) == kEsp) insn.espUnknown = true;
    if ((op & 7) == kEbp) insn.ebpWritten = true;
  } else if (op >= 0xB0 && op <= 0xB7) {
    written |= Bit(op & 3);
  } else if (op >= 0xB8 && op <= 0xBF) {
    written |= Bit(op & 7);
    if ((op & 7) == kEsp) insn.espUnknown = true;
    if ((op & 7) == kEbp) insn.ebpWritten = true;
  } else if (op >= 0xD8 && op <= 0xDF) {
    // x87: no general register but fnstsw ax
    if (op == 0xDF && mod == 3 && reg == 4) written |= Bit(kEax);
  } else if (op >= 0xE0 && op <= 0xE3) {
    insn.flow = X86Flow::kBranch;
    insn.target = next + static_cast<uint32_t>(simm8);
    read |= Bit(kEcx);
    if (op != 0xE3) written |= Bit(kEcx);
  } else {
    switch (op) {
      case 0x60: insn.espChange = -32; read = 0xFF; break;
      case 0x61: insn.espChange = 32; written = 0xEF; insn.ebpWritten = true; break;
      case 0x68: case 0x6A: insn.espChange = -4; break;
      case 0x9C: insn.espChange = -4; break;
      case 0x9D: insn.espChange = 4; break;
      case 0x90: insn.padding = !rep; break;
      case 0x98: read |= Bit(kEax); written |= Bit(kEax); break;
      case 0x99: read |= Bit(kEax); written |= Bit(kEdx); break;
      case 0x69: case 0x6B:
        rmRead(false);
        regWrite(false);
        if (reg == kEsp) insn.espUnknown = true;
        if (reg == kEbp) insn.ebpWritten = true;
        break;
      case 0x80: case 0x81: case 0x82: case 0x83: {
        bool byte = op == 0x80 || op == 0x82;
        rmRead(byte);
        if (reg != 7) rmWrite(byte);
        int32_t value = op == 0x83 ? simm8 : static_cast<int32_t>(imm);
        if (!byte && mod == 3 && rm == kEsp && reg != 7) {
          if (reg == 0) insn.espChange = value;
          else if (reg == 5 && value != INT32_MIN) insn.espChange = -value;
          else insn.espUnknown = true;
        }
        if (!byte && mod == 3 && rm == kEbp && reg != 7) insn.ebpWritten = true;
        if (!byte && !operand16 && mod == 3 && rm != kEsp && (reg == 0 || (reg == 5 && value != INT32_MIN))) {
          insn.immReg = rm;
          insn.immAdd = reg == 0 ? value : -value;
        }
        if (!byte && mod == 3 && reg == 7) {
          insn.cmpReg = rm;
          insn.cmpImm = static_cast<uint32_t>(value);
        }
        break;
      }
      case 0x84: case 0x85: rmRead(op == 0x84); regRead(op == 0x84); break;
      case 0x86: case 0x87:
        rmRead(op == 0x86); regRead(op == 0x86); rmWrite(op == 0x86); regWrite(op == 0x86);
        if (op == 0x87 && (reg == kEsp || (mod == 3 && rm == kEsp))) insn.espUnknown = true;
        if (op == 0x87 && (reg == kEbp || (mod == 3 && rm == kEbp))) insn.ebpWritten = true;
        break;
      case 0x88: case 0x89:
        if (op == 0x89 && mod != 3 && !operand16) insn.storedReg = reg;
        regRead(op == 0x88);
        rmWrite(op == 0x88);
        if (op == 0x89 && mod == 3 && reg == rm) insn.padding = true;
        if (op == 0x89 && mod == 3 && !operand16) {
          if (reg == kEsp && rm == kEbp) insn.ebpFromEsp = true;
          else if (reg == kEbp && rm == kEsp) insn.espFromEbp = true;
          else if (rm == kEsp) insn.espUnknown = true;
          else if (rm == kEbp) insn.ebpWritten = true;
        }
        break;
      case 0x8A: case 0x8B:
        rmRead(op == 0x8A);
        regWrite(op == 0x8A);
        if (op == 0x8B && !operand16) {
          if (mod == 3 && reg == kEbp && rm == kEsp) insn.ebpFromEsp = true;
          else if (mod == 3 && reg == kEsp && rm == kEbp) insn.espFromEbp = true;
          else if (reg == kEsp) insn.espUnknown = true;
          else if (reg == kEbp) insn.ebpWritten = true;
        }
        break;
      case 0x8C: rmWrite(false); break;
      case 0x8E: rmRead(false); break;
      case 0x8D:
        if (mod == 3) return X86Insn{};
        regWrite(false);
        insn.lea = true;
        if (!operand16) insn.leaReg = reg;
        insn.padding = !operand16 && insn.base == reg && insn.index == kNoReg && insn.displacement == 0;
        if (reg == kEsp) {
          if (insn.base == kEsp && insn.index == kNoReg) insn.espChange = insn.displacement;
          else if (insn.base == kEbp && insn.index == kNoReg) insn.leaEspFromEbp = true;
          else insn.espUnknown = true;
        } else if (reg == kEbp) {
          insn.ebpWritten = true;
        }
        break;
      case 0x8F:
        rmWrite(false);
        insn.espChange = 4;
        if (mod == 3 && rm == kEsp) insn.espUnknown = true;
        if (mod == 3 && rm == kEbp) insn.ebpWritten = true;
        break;
      case 0xA0: case 0xA1: if (op == 0xA1) written |= Bit(kEax); break;
      case 0xA2: case 0xA3: read |= Bit(kEax); break;
      case 0xA4: case 0xA5: case 0xA6: case 0xA7:
        read |= Bit(kEsi) | Bit(kEdi);
        written |= Bit(kEsi) | Bit(kEdi);
        break;
      case 0xAA: case 0xAB: case 0xAE: case 0xAF:
        read |= Bit(kEdi) | Bit(kEax);
        written |= Bit(kEdi);
        break;
      case 0xAC: case 0xAD:
        read |= Bit(kEsi);
        written |= Bit(kEsi);
        break;
      case 0xA8: case 0xA9: read |= Bit(kEax); break;
      case 0xC0: case 0xC1: case 0xD0: case 0xD1: case 0xD2: case 0xD3: {
        bool byte = (op & 1) == 0;
        rmRead(byte);
        rmWrite(byte);
        if (op == 0xD2 || op == 0xD3) read |= Bit(kEcx);
        if (!byte && mod == 3 && rm == kEsp) insn.espUnknown = true;
        if (!byte && mod == 3 && rm == kEbp) insn.ebpWritten = true;
        break;
      }
      case 0xC2: insn.flow = X86Flow::kRet; insn.retBytes = static_cast<uint16_t>(imm); break;
      case 0xC3: insn.flow = X86Flow::kRet; break;
      case 0xC4: case 0xC5: regWrite(false); known = false; break;  // les, lds
      case 0xC6: case 0xC7:
        rmWrite(op == 0xC6);
        if (op == 0xC7 && mod == 3 && rm == kEsp) insn.espUnknown = true;
        if (op == 0xC7 && mod == 3 && rm == kEbp) insn.ebpWritten = true;
        break;
      case 0xC8: insn.espUnknown = true; insn.ebpWritten = true; break;  // enter
      case 0xC9: insn.leave = true; read |= Bit(kEbp); break;
      case 0xCA: case 0xCB: case 0xCF: insn.flow = X86Flow::kFarRet; break;
      case 0xCC: insn.flow = X86Flow::kTrap; insn.breakpoint = true; break;
      case 0xF1: case 0xF4: insn.flow = X86Flow::kTrap; break;
      case 0xCD:
        // int 3 and int 29h (fast fail) end the path; system calls return
        if ((imm & 0xFF) == 3 || (imm & 0xFF) == 0x29) insn.flow = X86Flow::kTrap;
        known = false;
        break;
      case 0xE8:
        if (operand16) return X86Insn{};
        insn.flow = X86Flow::kCall;
        insn.target = next + imm;
        written |= Bit(kEax) | Bit(kEcx) | Bit(kEdx);
        break;
      case 0xE9: case 0xEB:
        if (operand16) return X86Insn{};
        insn.flow = X86Flow::kJump;
        insn.target = next + (op == 0xEB ? static_cast<uint32_t>(simm8) : imm);
        break;
      case 0x9A: case 0xEA: return X86Insn{};  // far transfers: no flat code has them
      case 0xF6: case 0xF7: {
        bool byte = op == 0xF6;
        rmRead(byte);
        if (reg == 2 || reg == 3) {
          rmWrite(byte);
          if (!byte && mod == 3 && rm == kEsp) insn.espUnknown = true;
          if (!byte && mod == 3 && rm == kEbp) insn.ebpWritten = true;
        } else if (reg >= 4) {
          read |= Bit(kEax);
          if (reg >= 6 && !byte) read |= Bit(kEdx);
          written |= Bit(kEax);
          if (!byte) written |= Bit(kEdx);
        }
        break;
      }
      case 0xFE: case 0xFF: {
        bool byte = op == 0xFE;
        if (byte && reg > 1) return X86Insn{};
        rmRead(byte);
        switch (reg) {
          case 0: case 1:
            rmWrite(byte);
            if (!byte && mod == 3 && rm == kEsp) insn.espUnknown = true;
            if (!byte && mod == 3 && rm == kEbp) insn.ebpWritten = true;
            break;
          case 2: case 3:
            insn.flow = X86Flow::kCallIndirect;
            written |= Bit(kEax) | Bit(kEcx) | Bit(kEdx);
            break;
          case 4: case 5: insn.flow = X86Flow::kJumpIndirect; break;
          case 6: insn.espChange = -4; break;
          default: return X86Insn{};
        }
        break;
      }
      default:
        known = false;
        break;
    }
  }
  // A register operand written by an instruction whose use is not modelled
  // may be esp; the stack is then no longer followed.
  if (!known && !twoByte && !vex && shape.modrm && mod == 3 && rm == kEsp) insn.espUnknown = true;
  insn.regsKnown = known;
  insn.regsRead = static_cast<uint8_t>(read);
  insn.regsWritten = static_cast<uint8_t>(written);
  if (known && rep && !twoByte && op >= 0xA4 && op <= 0xAF) {
    insn.regsRead = static_cast<uint8_t>(insn.regsRead | Bit(kEcx));
    insn.regsWritten = static_cast<uint8_t>(insn.regsWritten | Bit(kEcx));
  }
  return insn;
}
