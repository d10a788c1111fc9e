Attribute VB_Name = "Quillarn"
' Quillarn for VBA in 64-bit Office (Excel, Access, Word): the four calls of
' Quillarn_1_0.dll as they are, with the codes of include/quillarn.h.
'
' Lib "Quillarn_1_0.dll" is looked for beside the Office program and on PATH,
' never beside the workbook: call QuillarnLoad with the DLL's folder first. It
' loads the DLL by its full path, once; the Declare lines below then bind to the
' module already loaded. The process's DLL search is left as it was.
'
' Widths: Long is 32 bits, LongLong and LongPtr 64 bits, Double double precision.
' Arrays go by their first element, ByRef: F(1), Ql(1), Ql2(1).
'
' 32-bit Office cannot load a 64-bit DLL, and its VBA has no LongLong: every
' LongLong stands inside #If Win64, so the project still compiles there and
' QuillarnLoad says that 64-bit Office is needed.
Option Explicit

' ---- The four calls ----------------------------------------------------------

' Attach. H receives the low 32 bits of the mapping handle, P the address of the
' status word, T 24 (verified) or 0 (companion absent). Returns the slot address,
' QUILLARN_NOT_FOUND when the companion is absent, or 0 after an error box.
#If Win64 Then
Public Declare PtrSafe Function FZPO Lib "Quillarn_1_0.dll" Alias "FZPO" (ByRef H As Long, ByRef P As LongLong, ByRef F As Long, ByRef T As Long) As LongLong
#Else
' 32-bit Office: only so that the project compiles; QuillarnLoad refuses first.
Public Declare PtrSafe Function FZPO Lib "Quillarn_1_0.dll" Alias "FZPO" (ByRef H As Long, ByRef P As Currency, ByRef F As Long, ByRef T As Long) As Currency
#End If

' Poll. Fs is P from FZPO and L the slot address FZPO returned, both by value.
' Copies a ready group into Ql/Ql2, decodes the status word into Ql(37) and Tsig.
Public Declare PtrSafe Function Processing Lib "Quillarn_1_0.dll" Alias "Processing" (ByVal Fs As LongPtr, ByVal L As LongPtr, ByRef Ql As Long, ByRef Ql2 As Double, ByRef Tsig As Long) As Long

' Release: lpBase is P from FZPO, hFileMap is QuillarnHandleValue(H). The slot stays taken.
#If Win64 Then
Public Declare PtrSafe Function CVO Lib "Quillarn_1_0.dll" Alias "CVO" (ByVal lpBase As LongPtr, ByVal hFileMap As LongLong) As Long
#Else
Public Declare PtrSafe Function CVO Lib "Quillarn_1_0.dll" Alias "CVO" (ByVal lpBase As LongPtr, ByVal hFileMap As Currency) As Long
#End If

' Absence notice: shows "Not found Quillarn", then stores 55 in P. H may be 0.
Public Declare PtrSafe Function FW Lib "Quillarn_1_0.dll" Alias "FW" (ByVal H As LongPtr, ByRef P As Long) As Long

Private Declare PtrSafe Function LoadLibraryW Lib "kernel32" (ByVal lpLibFileName As LongPtr) As LongPtr
Private Declare PtrSafe Function GetModuleHandleW Lib "kernel32" (ByVal lpModuleName As LongPtr) As LongPtr

' ---- Codes, as include/quillarn.h has them -------------------------------------

' BEGIN GENERATED from include/quillarn.h by bindings/generate_constants.py: do not edit
Public Const QUILLARN_VERSION_STRING As String = "1.1.0"
Public Const QUILLARN_ATTACH_VERIFIED As Long = 24         ' FZPO, through T
Public Const QUILLARN_COMPANION_ABSENT As Long = 0         ' FZPO, through T
#If Win64 Then
Public Const QUILLARN_NOT_FOUND As LongLong = 4294901775^  ' FZPO result, upper half zero
#Else
Public Const QUILLARN_NOT_FOUND As Currency = 4294901775  ' 32-bit Office: never passed to the DLL
#End If
Public Const QUILLARN_NOTICE_SHOWN As Long = 55            ' FW, through P
Public Const QUILLARN_GROUP_RECEIVED As Long = 88          ' Processing, Tql element 31+g
Public Const QUILLARN_STATUS_24 As Long = 5432             ' Processing, Tql element 37
' The value FZPO stores into the block's status word at every attach
Public Const QUILLARN_ATTACH_MARKER As Long = 2147483646
' END GENERATED

' The host's arrays, from 1 as the header counts them:
'   Dim F(1 To 11) As Long      attach parameters 1..10; element 11 is never read
'   Dim Ql(1 To 37) As Long     results, markers Ql(32..34), status flag Ql(37)
'   Dim Ql2(1 To 10) As Double  decimal results

' ---- Helpers -----------------------------------------------------------------

' H as CVO wants it: widened without sign.
#If Win64 Then
Public Function QuillarnHandleValue(ByVal H As Long) As LongLong
    QuillarnHandleValue = CLngLng(H) And &HFFFFFFFF^
End Function
#Else
Public Function QuillarnHandleValue(ByVal H As Long) As Currency
    QuillarnHandleValue = 0 ' 32-bit Office: QuillarnLoad refuses before any call
End Function
#End If

' Loads Quillarn_1_0.dll from Folder (e.g. ThisWorkbook.Path) by its full path,
' for this Office process, so that the Declare lines find it. Nothing else about
' where this process loads DLLs from changes. Returns "" once it is loaded (also
' when it already was), else why not, in words for a message box.
Public Function QuillarnLoad(ByVal Folder As String) As String
    Const DllName As String = "Quillarn_1_0.dll"
    Dim FullPath As String, Failure As Long
#If Not Win64 Then
    QuillarnLoad = "this Office is 32-bit, and " & DllName & " is a 64-bit DLL: it needs 64-bit Office " & _
                   "(a 32-bit Office cannot load it: calling it there fails with error 48)"
    Exit Function
#End If
    If GetModuleHandleW(StrPtr(DllName)) <> 0 Then Exit Function
    If InStr(Folder, "://") > 0 Then
        QuillarnLoad = "the workbook's folder is a web address (" & Folder & "), as for a workbook opened " & _
                       "from OneDrive or SharePoint: Windows loads DLLs from folders on disk only. Copy " & _
                       DllName & " to a local folder and load it from there, or open a local copy of the workbook"
        Exit Function
    End If
    If Right$(Folder, 1) = "\" Or Right$(Folder, 1) = "/" Then Folder = Left$(Folder, Len(Folder) - 1)
    FullPath = Folder & "\" & DllName
    If LoadLibraryW(StrPtr(FullPath)) <> 0 Then Exit Function
    Failure = Err.LastDllError
    Select Case Failure
        Case 126
            QuillarnLoad = "no " & DllName & " in " & Folder & " (error 126): put it there, or name its folder"
        Case 193
            QuillarnLoad = FullPath & " is not a 64-bit DLL (error 193): take the 64-bit one from the Windows package"
        Case Else
            QuillarnLoad = FullPath & " cannot be loaded (error " & Failure & ")"
    End Select
End Function
