/* placeholder until the start-up routine lands */
	.section .text.startup, "ax"
	.globl startup
startup:
	b startup
	nop
