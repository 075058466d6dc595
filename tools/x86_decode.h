// A decoder of 32-bit x86 code, of only what --decorate needs: how long each
// instruction is, where control goes next, and the few facts about the stack
// and about ecx and edx that tell a calling convention. Every instruction of
// the 32-bit mode is measured (prefixes, ModRM, SIB, displacements and
// immediates, the 0F, 0F 38, 0F 3A and VEX maps); what an instruction does is
// worked out only for the instructions listed in X86Flow and for the stack
// and register effects of X86Insn.
#pragma once

#include <cstddef>
#include <cstdint>

enum class X86Flow : uint8_t {
  kNext,          // goes on to the next instruction
  kRet,           // ret, or ret imm16 (retBytes)
  kFarRet,        // retf, iret: nothing a DLL's function ends with
  kJump,          // jmp rel: to `target`
  kBranch,        // jcc, loop, jecxz: to `target` or the next
  kCall,          // call rel32: to `target`, and back to the next
  kCallIndirect,  // call r/m32
  kJumpIndirect,  // jmp r/m32
  kTrap,          // int3, ud2, hlt, int imm8: the path ends without a return
  kInvalid,       // bytes that are no instruction of this mode, or cut short
};

// The registers by their number in ModRM.
enum X86Reg : uint8_t { kEax, kEcx, kEdx, kEbx, kEsp, kEbp, kEsi, kEdi, kNoReg = 0xFF };

struct X86Insn {
  uint8_t length = 0;
  X86Flow flow = X86Flow::kInvalid;
  uint16_t retBytes = 0;
  uint32_t target = 0;  // kJump, kBranch, kCall: next instruction's address + displacement (32 bits)

  // The memory operand, when there is one (32-bit addressing only).
  bool memory = false;
  uint8_t base = kNoReg, index = kNoReg, scale = 1;
  int32_t displacement = 0;

  // Stack effects read off the instruction: esp moved by `espChange` bytes
  // (push -4, pop +4, sub esp,imm ...); `espUnknown` when esp is written in a
  // way not followed (and esp,imm; mov esp,reg ...). ebp:
  // `ebpFromEsp` mov ebp,esp; `espFromEbp` mov esp,ebp; `leave`.
  int32_t espChange = 0;
  bool espUnknown = false;
  bool ebpFromEsp = false, espFromEbp = false, leave = false;
  bool ebpWritten = false;  // any other write of ebp
  bool leaEspFromEbp = false;  // lea esp,[ebp+displacement]

  // ecx and edx: read before this instruction writes them, and written.
  // `regsKnown` false: an instruction whose register use is not modelled.
  bool regsKnown = false;
  uint8_t regsRead = 0, regsWritten = 0;  // bit per register number

  // An instruction that does nothing, of those assemblers pad code with
  // (nop, nopl, lea esi,[esi+0], mov esi,esi).
  bool padding = false;
  // add/sub r32,imm on a register other than esp: `immReg` += `immAdd`
  uint8_t immReg = kNoReg;
  int32_t immAdd = 0;

  // int3 (a breakpoint, which a debugger may step past, unlike ud2 or hlt)
  bool breakpoint = false;
  // mov [mem],r32: the register stored
  uint8_t storedReg = kNoReg;

  // lea r32,[...]: computes an address, reads no memory; `leaReg` is r32.
  bool lea = false;
  uint8_t leaReg = kNoReg;

  // cmp r32,imm (reg in cmpReg, imm in cmpImm) and ja: for bounding a jump table
  uint8_t cmpReg = kNoReg;
  uint32_t cmpImm = 0;
  bool jumpIfAbove = false;
};

// Decodes the instruction at `bytes` (with `available` bytes there, at most
// 15 read) that lies at address `address`. Never reads past `available`;
// an instruction cut short is kInvalid.
X86Insn DecodeX86(const uint8_t* bytes, size_t available, uint32_t address);
