! Quillarn for Fortran hosts: the four calls, the host arrays' sizes and the codes.
!
!   use quillarn
!   integer(c_int32_t) :: F(QUILLARN_PMASINT_SIZE), Ql(QUILLARN_TQL_SIZE), H, T, Tsig
!   real(c_double)     :: Ql2(QUILLARN_TQL2_SIZE)
!   integer(c_int64_t) :: P, slot
!
! The library trusts every address it is given. These interfaces fix each
! argument's width and how it is passed, so the compiler checks the host's
! declarations: change nothing here to "make it compile".
module quillarn
  use, intrinsic :: iso_c_binding, only: c_int32_t, c_int64_t, c_double
  implicit none
  private
  public :: c_int32_t, c_int64_t, c_double
  public :: FZPO, Processing, CVO, FW, quillarn_handle_value

  ! BEGIN GENERATED from include/quillarn.h by bindings/generate_constants.py: do not edit
  character(len=*), parameter, public :: QUILLARN_VERSION_STRING = '1.1.0'
  integer(c_int32_t), parameter, public :: QUILLARN_ATTACH_VERIFIED = 24              ! FZPO, through T
  integer(c_int32_t), parameter, public :: QUILLARN_COMPANION_ABSENT = 0              ! FZPO, through T
  integer(c_int64_t), parameter, public :: QUILLARN_NOT_FOUND = 4294901775_c_int64_t  ! FZPO result, upper half zero
  integer(c_int32_t), parameter, public :: QUILLARN_NOTICE_SHOWN = 55                 ! FW, through P
  integer(c_int32_t), parameter, public :: QUILLARN_GROUP_RECEIVED = 88               ! Processing, Tql element 31+g
  integer(c_int32_t), parameter, public :: QUILLARN_STATUS_24 = 5432                  ! Processing, Tql element 37
  ! The value FZPO stores into the block's status word at every attach
  integer(c_int32_t), parameter, public :: QUILLARN_ATTACH_MARKER = 2147483646
  ! attach parameters 1..10; element 11 is never read
  integer, parameter, public :: QUILLARN_PMASINT_SIZE = 11
  integer, parameter, public :: QUILLARN_TQL_SIZE = 37                                ! results, markers and the status flag
  integer, parameter, public :: QUILLARN_TQL2_SIZE = 10                               ! decimal results
  ! END GENERATED

  interface
    ! Attach. By reference: H (receives the mapping handle's low 32 bits),
    ! P (receives the status-word address as a 64-bit integer), F (the ten
    ! parameters), T (receives 24 or 0; left alone otherwise). Result: the slot
    ! address as a 64-bit integer, QUILLARN_NOT_FOUND, or 0 after an error box.
    function FZPO(H, P, F, T) bind(C, name='FZPO') result(slot)
      import :: c_int32_t, c_int64_t
      integer(c_int32_t), intent(inout) :: H
      integer(c_int64_t), intent(inout) :: P
      integer(c_int32_t), intent(in) :: F(11)
      integer(c_int32_t), intent(inout) :: T
      integer(c_int64_t) :: slot
    end function FZPO

    ! Poll. By value, as 64-bit integers: Fs (the status-word address, P from
    ! FZPO) and L (the slot address FZPO returned). By reference: Ql, Ql2, Tsig.
    ! Result: the status word.
    function Processing(Fs, L, Ql, Ql2, Tsig) bind(C, name='Processing') result(status)
      import :: c_int32_t, c_int64_t, c_double
      integer(c_int64_t), value :: Fs
      integer(c_int64_t), value :: L
      integer(c_int32_t), intent(inout) :: Ql(37)
      real(c_double), intent(inout) :: Ql2(10)
      integer(c_int32_t), intent(inout) :: Tsig
      integer(c_int32_t) :: status
    end function Processing

    ! Release. Both by value as 64-bit integers: lpBase (P from FZPO) and
    ! hFileMap (H widened without sign: quillarn_handle_value(H)).
    function CVO(lpBase, hFileMap) bind(C, name='CVO') result(rc)
      import :: c_int32_t, c_int64_t
      integer(c_int64_t), value :: lpBase
      integer(c_int64_t), value :: hFileMap
      integer(c_int32_t) :: rc
    end function CVO

    ! Absence notice. H by value (ignored, 0 is fine); P by reference, receives 55.
    function FW(H, P) bind(C, name='FW') result(rc)
      import :: c_int32_t, c_int64_t
      integer(c_int64_t), value :: H
      integer(c_int32_t), intent(inout) :: P
      integer(c_int32_t) :: rc
    end function FW
  end interface

contains

  ! H as CVO wants it: the 32 bits widened without sign.
  pure function quillarn_handle_value(H) result(v)
    integer(c_int32_t), intent(in) :: H
    integer(c_int64_t) :: v
    v = iand(int(H, c_int64_t), 4294967295_c_int64_t)
  end function quillarn_handle_value

end module quillarn
