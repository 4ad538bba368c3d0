/* Default kernel: a stand-in with the shape of a real one. It starts with
   1 KiB of zero words (256 nops), jumps to its entry code, prints one line
       kernel: a0=XXXXXXXX a1=XXXXXXXX a2=XXXXXXXX a3=XXXXXXXX sum=XXXXXXXX
   followed by LF CR, with the argument registers it received and the 32-bit
   sum (modulo 2^32) of all big-endian words of its own binary, from its first
   byte to its end (the binary is a whole number of words), then halts.
   It writes no memory, so the sum it computes at run time equals the sum of
   the binary file's words. It uses no stack and nothing of the loader. */
#include "build_config.h"

#define UART_THR 0x00
#define UART_LSR 0x14
#define LSR_THR_EMPTY 0x20

	.set noreorder
	.set noat

/* Waits for the transmit holding register to be empty, using t8 and t9
   (t9 holds the UART base). */
	.macro wait_thr_empty
1:	lw	$t8, UART_LSR($t9)
	andi	$t8, $t8, LSR_THR_EMPTY
	beqz	$t8, 1b
	nop
	.endm

/* Sends the byte in \reg: waits before and after it, 32-bit accesses. */
	.macro send_byte reg
	wait_thr_empty
	sw	\reg, UART_THR($t9)
	wait_thr_empty
	.endm

	.section .text.head, "ax"
	.globl	kernel_start
kernel_start:
	.fill	256, 4, 0
	j	kernel_entry
	nop

	.text
kernel_entry:
	move	$s0, $a0
	move	$s1, $a1
	move	$s2, $a2
	move	$s3, $a3

	la	$t0, kernel_start
	la	$t1, kernel_end
	move	$s4, $zero
1:	lw	$t2, 0($t0)
	addiu	$t0, $t0, 4
	bne	$t0, $t1, 1b
	addu	$s4, $s4, $t2

	li	$t9, UART_BASE
	la	$a0, text_a0
	bal	print_string
	nop
	bal	print_hex
	move	$a0, $s0
	la	$a0, text_a1
	bal	print_string
	nop
	bal	print_hex
	move	$a0, $s1
	la	$a0, text_a2
	bal	print_string
	nop
	bal	print_hex
	move	$a0, $s2
	la	$a0, text_a3
	bal	print_string
	nop
	bal	print_hex
	move	$a0, $s3
	la	$a0, text_sum
	bal	print_string
	nop
	bal	print_hex
	move	$a0, $s4
	la	$a0, text_end
	bal	print_string
	nop
halt:
	b	halt
	nop

/* Sends the NUL-terminated string at a0. */
print_string:
	lbu	$t0, 0($a0)
	beqz	$t0, 2f
	addiu	$a0, $a0, 1
	send_byte $t0
	b	print_string
	nop
2:	jr	$ra
	nop

/* Sends a0 as eight lower-case hexadecimal digits. */
print_hex:
	li	$t1, 8
3:	srl	$t0, $a0, 28
	sll	$a0, $a0, 4
	sltiu	$t2, $t0, 10
	bnez	$t2, 4f
	addiu	$t0, $t0, '0'
	addiu	$t0, $t0, 'a' - '0' - 10
4:	send_byte $t0
	addiu	$t1, $t1, -1
	bnez	$t1, 3b
	nop
	jr	$ra
	nop

text_a0:	.asciz	"kernel: a0="
text_a1:	.asciz	" a1="
text_a2:	.asciz	" a2="
text_a3:	.asciz	" a3="
text_sum:	.asciz	" sum="
text_end:	.asciz	"\n\r"
	.balign	4
kernel_end:
