{ Quillarn for Pascal hosts: the four calls, the host arrays and the codes.
  Compiles with Free Pascal in its fpc, objfpc and delphi modes, and with Delphi
  (64-bit Windows only: the library is a 64-bit DLL).

  The library trusts every address it is given. These declarations fix each
  argument's width and how it is passed: change nothing here to "make it fit".
  Widths are Int32 and Int64, never the integer types whose width depends on
  the compiler, its mode or the target (a long integer is 64 bits on some of
  Delphi's 64-bit targets; a plain integer is 16 bits in Free Pascal's fpc mode). }
unit Quillarn;

interface

const
{$ifdef MSWINDOWS}
  QuillarnLibrary = 'Quillarn_1_0.dll';
{$else}
  QuillarnLibrary = 'Quillarn_1_0'; { libQuillarn_1_0.so }
{$endif}

{ BEGIN GENERATED from include/quillarn.h by bindings/generate_constants.py: do not edit }
  QUILLARN_VERSION_STRING = '1.1.0';
  QUILLARN_ATTACH_VERIFIED = Int32(24);    { FZPO, through T }
  QUILLARN_COMPANION_ABSENT = Int32(0);    { FZPO, through T }
  QUILLARN_NOT_FOUND = Int64(4294901775);  { FZPO result, upper half zero }
  QUILLARN_NOTICE_SHOWN = Int32(55);       { FW, through P }
  QUILLARN_GROUP_RECEIVED = Int32(88);     { Processing, Tql element 31+g }
  QUILLARN_STATUS_24 = Int32(5432);        { Processing, Tql element 37 }
  { The value FZPO stores into the block's status word at every attach }
  QUILLARN_ATTACH_MARKER = Int32(2147483646);

type
  Pmasint = array[1..11] of Int32;  { attach parameters 1..10; element 11 is never read }
  Tql = array[1..37] of Int32;      { results, markers and the status flag }
  Tql2 = array[1..10] of Double;    { decimal results }
{ END GENERATED }

{ Attach. By reference (var): H (receives the mapping handle's low 32 bits),
  P (receives the status-word address as a 64-bit integer), F (the ten
  parameters; var, so it is never copied), T (receives 24 or 0; left alone
  otherwise). Result: the slot address as a 64-bit integer, QUILLARN_NOT_FOUND,
  or 0 after an error box. }
function FZPO(var H: Int32; var P: Int64; var F: Pmasint; var T: Int32): Int64;
  cdecl; external QuillarnLibrary name 'FZPO';

{ Poll. By value, as 64-bit integers: Fs (the status-word address, P from FZPO)
  and L (the slot address FZPO returned). By reference: Ql, Ql2, Tsig.
  Result: the status word. }
function Processing(Fs: Int64; L: Int64; var Ql: Tql; var Ql2: Tql2; var Tsig: Int32): Int32;
  cdecl; external QuillarnLibrary name 'Processing';

{ Release. Both by value as 64-bit integers: lpBase (P from FZPO) and hFileMap
  (H widened without sign: QuillarnHandleValue(H)). }
function CVO(lpBase: Int64; hFileMap: UInt64): Int32;
  cdecl; external QuillarnLibrary name 'CVO';

{ Absence notice. H by value (ignored, 0 is fine); P by reference, receives 55. }
function FW(H: Int64; var P: Int32): Int32;
  cdecl; external QuillarnLibrary name 'FW';

{ H as CVO wants it: the 32 bits widened without sign. }
function QuillarnHandleValue(H: Int32): UInt64;

implementation

function QuillarnHandleValue(H: Int32): UInt64;
begin
  QuillarnHandleValue := UInt64(UInt32(H));
end;

end.
