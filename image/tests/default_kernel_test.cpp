// The bundled default kernel: its shape, and its one console line when run on
// a bare CPU with the serial port's two registers.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <string>

#include "image/layout.h"
#include "test_support.h"

namespace {

using image_test::be32;

const std::vector<uint8_t> kernel_bytes() { return image_test::read_bytes(DEFAULT_KERNEL); }

// The checksum the kernel prints: the 32-bit sum of its big-endian words.
uint32_t word_sum(const std::vector<uint8_t>& b) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 4 <= b.size(); i += 4) sum += be32(b, i);
    return sum;
}

TEST(DefaultKernel, ShapeOfARealKernel) {
    const auto k = kernel_bytes();
    ASSERT_GT(k.size(), 1024u + 8);
    EXPECT_EQ(k.size() % 4, 0u);
    EXPECT_LT(k.size(), 4096u) << "meant to stay small";
    for (size_t i = 0; i < 1024; ++i) ASSERT_EQ(k[i], 0) << "offset " << i;
    // Then a jump (j, opcode 2) to entry code inside the kernel.
    const uint32_t jump = be32(k, 1024);
    ASSERT_EQ(jump >> 26, 2u);
    const uint32_t target = (layout::load_addr & 0xf0000000u) | (jump & 0x03ffffffu) << 2;
    EXPECT_GT(target, layout::load_addr + 1024);
    EXPECT_LT(target, layout::load_addr + k.size());
}

struct uart_access {
    bool write;
    uint64_t offset;
    unsigned size;
    uint32_t value;
};

// The UART as the kernel sees it: the line status register reports the
// transmit holding register busy for two reads after each byte.
struct uart_model {
    std::vector<uart_access> log;
    std::string line;
    int busy_reads = 0;
};

uint64_t uart_read(uc_engine*, uint64_t offset, unsigned size, void* user) {
    auto& u = *static_cast<uart_model*>(user);
    uint32_t value = 0;
    if (offset == 0x14) {
        value = u.busy_reads > 0 ? 0x00 : 0x60;
        if (u.busy_reads > 0) --u.busy_reads;
    }
    u.log.push_back({false, offset, size, value});
    return value;
}

void uart_write(uc_engine*, uint64_t offset, unsigned size, uint64_t value, void* user) {
    auto& u = *static_cast<uart_model*>(user);
    u.log.push_back({true, offset, size, static_cast<uint32_t>(value)});
    if (offset == 0) {
        u.line.push_back(static_cast<char>(value & 0xff));
        u.busy_reads = 2;
    }
}

uint32_t halt_address() {
    const auto r = image_test::run("mips-linux-gnu-nm " + std::string(KERNEL_ELF));
    const size_t at = r.output.find(" t halt\n");
    if (at == std::string::npos) throw std::runtime_error("no halt symbol:\n" + r.output);
    return static_cast<uint32_t>(std::stoul(r.output.substr(at - 8, 8), nullptr, 16));
}

TEST(DefaultKernel, PrintsItsArgumentsAndChecksumThenHalts) {
    const auto k = kernel_bytes();
    uc_engine* uc = nullptr;
    ASSERT_EQ(uc_open(UC_ARCH_MIPS, static_cast<uc_mode>(UC_MODE_MIPS32 | UC_MODE_BIG_ENDIAN), &uc), UC_ERR_OK);
    uart_model uart;
    ASSERT_EQ(uc_mem_map(uc, 0, 16 << 20, UC_PROT_ALL), UC_ERR_OK);
    ASSERT_EQ(uc_mmio_map(uc, layout::uart_base - 0xa0000000u, 0x1000, uart_read, &uart, uart_write, &uart), UC_ERR_OK);
    ASSERT_EQ(uc_mem_write(uc, layout::load_addr - 0x80000000u, k.data(), k.size()), UC_ERR_OK);

    const uint32_t args[4] = {0x00000001, 0x87f0e000, 0xdeadbeef, 0x0000fa00};
    const int regs[4] = {UC_MIPS_REG_A0, UC_MIPS_REG_A1, UC_MIPS_REG_A2, UC_MIPS_REG_A3};
    for (int i = 0; i < 4; ++i) {
        uint64_t v = args[i];
        uc_reg_write(uc, regs[i], &v);
    }
    ASSERT_EQ(uc_emu_start(uc, layout::load_addr, 0, 0, 200000), UC_ERR_OK);
    uint64_t pc = 0;
    uc_reg_read(uc, UC_MIPS_REG_PC, &pc);
    uc_close(uc);

    const uint32_t halt = halt_address();
    EXPECT_TRUE(pc == halt || pc == halt + 4) << std::hex << pc;

    char expected[128];
    std::snprintf(expected, sizeof expected, "kernel: a0=%08x a1=%08x a2=%08x a3=%08x sum=%08x\n\r", args[0], args[1],
                  args[2], args[3], word_sum(k));
    EXPECT_EQ(uart.line, expected);

    // Every access 32 bits wide, to THR or LSR only; each byte written only
    // after LSR showed THR empty, and the last one waited for as well.
    bool seen_empty = false;
    for (const uart_access& a : uart.log) {
        EXPECT_EQ(a.size, 4u);
        EXPECT_TRUE(a.offset == 0x00 || a.offset == 0x14) << a.offset;
        if (a.write) {
            EXPECT_TRUE(seen_empty) << "byte sent without waiting";
            seen_empty = false;
        } else if (a.value & 0x20) {
            seen_empty = true;
        }
    }
    ASSERT_FALSE(uart.log.empty());
    EXPECT_FALSE(uart.log.back().write);
    EXPECT_TRUE(seen_empty) << "no wait after the last byte";
}

}  // namespace
