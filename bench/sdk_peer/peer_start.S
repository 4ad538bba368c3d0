/* Entry of the LZMA SDK peer: linked and run at its link address, so no
   relocation. Sets the stack, runs the one decode and halts on a branch to
   itself, where the board stops. */
	.set	noreorder
	.section .text.peer_start, "ax"
	.globl	peer_start
	.type	peer_start, @function
peer_start:
	la	$sp, peer_first_stack_pointer
	jal	peer_main
	nop
	.globl	peer_done
peer_done:
	b	peer_done
	nop
	.size	peer_start, . - peer_start
