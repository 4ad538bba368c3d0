/* Partial link of the peer: the decoder's code and constants get sections of
   their own, so that the final link can mark where they start and end. */
SECTIONS
{
  .sdk_decoder.text : { *LzmaDec.c.o*(.text .text.*) }
  .sdk_decoder.rodata : { *LzmaDec.c.o*(.rodata .rodata.*) }
}
