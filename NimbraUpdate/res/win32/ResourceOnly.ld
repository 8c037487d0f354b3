/* Links a resource-only DLL: the resource section and nothing else, so the
   library has no code, no entry point, no imports and no exports. */
SECTIONS
{
  .rsrc __image_base__ + __section_alignment__ : { *(.rsrc) *(SORT(.rsrc$*)) }
  /DISCARD/ : { *(*) }
}
