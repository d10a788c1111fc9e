Attribute VB_Name = "QuillarnExcel"
' An Excel host: attaches with the parameters in A1:J1 of the active sheet, then
' polls without freezing the workbook (a DoEvents loop with a short pause) and
' writes each group into row 3 onwards. QuillarnStop, or closing the workbook,
' releases. In ThisWorkbook:
'     Private Sub Workbook_BeforeClose(Cancel As Boolean)
'         QuillarnStop
'     End Sub
Option Explicit

Private Declare PtrSafe Sub Sleep Lib "kernel32" (ByVal dwMilliseconds As Long)

Private F(1 To 11) As Long
Private Ql(1 To 37) As Long
Private Ql2(1 To 10) As Double
Private H As Long
Private P As LongLong
Private Slot As LongLong
Private Running As Boolean
Private Attached As Boolean

Public Sub QuillarnStart()
    Dim T As Long, Tsig As Long, status As Long, shown As Long, g As Long, i As Long, row As Long
    If Running Then Exit Sub ' a second click while polling: nothing to do
    QuillarnUseFolder ThisWorkbook.Path
    For i = 1 To 10
        F(i) = CLng(ActiveSheet.Cells(1, i).Value)
    Next i
    T = -1
    Slot = FZPO(H, P, F(1), T)
    If Slot = QUILLARN_NOT_FOUND Then
        FW 0, shown
        Exit Sub
    End If
    If Slot = 0 Then Exit Sub ' a message box said why
    Attached = True
    If T <> QUILLARN_ATTACH_VERIFIED Then Application.StatusBar = "Quillarn: attached, not verified (T=" & T & ")"
    Running = True
    row = 3
    Do While Running
        status = Processing(P, Slot, Ql(1), Ql2(1), Tsig)
        For g = 1 To 3
            If Ql(31 + g) = QUILLARN_GROUP_RECEIVED Then
                Ql(31 + g) = 0 ' ours to reset: the library only sets it
                ActiveSheet.Cells(row, 1).Value = g
                For i = 1 To 4
                    ActiveSheet.Cells(row, 1 + i).Value = Ql(10 * (g - 1) + i)
                Next i
                ActiveSheet.Cells(row, 6).Value = Ql2(3 * (g - 1) + 1)
                ActiveSheet.Cells(row, 7).Value = Ql2(3 * (g - 1) + 2)
                ActiveSheet.Cells(row, 8).Value = status
                row = row + 1
            End If
        Next g
        DoEvents ' the workbook stays usable; QuillarnStop may run here
        Sleep 20
    Loop
    QuillarnRelease
End Sub

Public Sub QuillarnStop()
    Running = False ' a running loop ends at its next turn, with no further poll
    QuillarnRelease
End Sub

Private Sub QuillarnRelease()
    If Not Attached Then Exit Sub
    Attached = False
    CVO P, QuillarnHandleValue(H)
    Application.StatusBar = False
End Sub
