// SPDX-License-Identifier: GPL-2.0-or-later
// TEMBRA.COM's start-up and its one register-record call. The build passes the layout's numbers
// (com_abi.h) as STACK_TOP, RECORDS_OFFSET, RECORDS_SIZE and KEPT_PARAGRAPHS.
	.code16
	.section .text.start, "ax"
	.globl _start
_start:
	cld
	// The program keeps only its own memory, so that DOS can give the rest to the EEPROM block.
	// Without it the program cannot run: it ends at once, as a file step that fails does.
	movb $0x4a, %ah
	movw $KEPT_PARAGRAPHS, %bx
	int $0x21			// ES = the program segment prefix
	jnc 1f
	movw $0x4c04, %ax
	int $0x21
1:	movl $STACK_TOP, %esp		// the upper half zero: 32-bit addressing through ESP
	// .bss and the records start zeroed.
	xorl %eax, %eax
	movl $__bss_start, %edi
	movl $__bss_end, %ecx
	subl %edi, %ecx
	shrl $2, %ecx
	addr32 rep stosl
	movl $RECORDS_OFFSET, %edi
	movl $(RECORDS_SIZE / 4), %ecx
	addr32 rep stosl
	// Static objects' constructors.
	movl $__init_array_start, %esi
2:	cmpl $__init_array_end, %esi
	jae 3f
	pushl %esi
	calll *(%esi)
	popl %esi
	addl $4, %esi
	jmp 2b
3:	calll tembra_dos_main		// the exit code in AL
	movb $0x4c, %ah
	int $0x21

// void tembra_call(firmware::Cpu* regs, unsigned op), regs in EAX and op in EDX (-mregparm=3)
// Loads EAX, EBX, ECX, EDX, ESI, EDI, EBP, DS and ES from the record, makes the call that `op`
// names (INT 15h, 16h or 21h, or 1B2h: OUT DX,AL, the software SMI), and stores those registers
// and the carry flag back. The caller's EBX, ESI, EDI, EBP, DS and ES are kept. The record is
// addressed through BP, that is through SS, and its address kept through CS: both are the
// program's own segment throughout, whatever the call does to DS and ES.
	.section .text.tembra_call, "ax"
	.globl tembra_call
tembra_call:
	pushl %ebp
	pushl %ebx
	pushl %esi
	pushl %edi
	pushw %ds
	pushw %es
	movl %eax, %ebp
	movw %bp, %cs:.Lregs		// for the stores
	movw $.Lint15, %bx		// the CMOS service's, the most frequent, first
	cmpw $0x15, %dx
	je 4f
	movw $.Lint21, %bx
	cmpw $0x21, %dx
	je 4f
	movw $.Lint16, %bx
	cmpw $0x16, %dx
	je 4f
	movw $.Lsmi, %bx
4:	pushw %bx			// where the RET below goes
	movl 0(%bp), %eax
	movl 4(%bp), %ebx
	movl 8(%bp), %ecx
	movl 12(%bp), %edx
	movl 16(%bp), %esi
	movl 20(%bp), %edi
	movw 36(%bp), %es
	movw 34(%bp), %ds
	movl 24(%bp), %ebp
	retw
.Lint21:
	int $0x21
	jmp .Lstore
.Lint15:
	int $0x15
	jmp .Lstore
.Lint16:
	int $0x16
	jmp .Lstore
.Lsmi:
	outb %al, %dx
.Lstore:
	pushfw
	pushl %ebp
	movw %cs:.Lregs, %bp
	movl %eax, 0(%bp)
	movl %ebx, 4(%bp)
	movl %ecx, 8(%bp)
	movl %edx, 12(%bp)
	movl %esi, 16(%bp)
	movl %edi, 20(%bp)
	movw %es, 36(%bp)
	movw %ds, 34(%bp)
	popl %eax
	movl %eax, 24(%bp)
	popw %ax			// the flags: the carry is bit 0
	andb $1, %al
	movb %al, 40(%bp)
	popw %es
	popw %ds
	popl %edi
	popl %esi
	popl %ebx
	popl %ebp
	retl

	.section .bss.tembra_call, "aw", @nobits
	.balign 2
.Lregs:	.skip 2

	.section .note.GNU-stack, "", @progbits
