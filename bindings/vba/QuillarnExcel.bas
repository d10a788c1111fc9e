Attribute VB_Name = "QuillarnExcel"
' An Excel host: attaches with the parameters in A1:J1 of the sheet active when
' it starts, then polls without freezing the workbook (a DoEvents loop with a
' short pause) and writes each group into row 3 onwards of that same sheet,
' whichever sheet is active meanwhile. QuillarnStop, Ctrl+Break, a run-time
' error (a protected sheet, say) or closing the workbook releases. In ThisWorkbook:
'     Private Sub Workbook_BeforeClose(Cancel As Boolean)
'         Cancel = Not QuillarnBeforeClose(Me)
'     End Sub
Option Explicit

Private Declare PtrSafe Sub Sleep Lib "kernel32" (ByVal dwMilliseconds As Long)

Private F(1 To 11) As Long
Private Ql(1 To 37) As Long
Private Ql2(1 To 10) As Double
Private H As Long
#If Win64 Then
Private P As LongLong
Private Slot As LongLong
#Else
Private P As Currency ' 32-bit Office: QuillarnLoad refuses before any call
Private Slot As Currency
#End If
Private Running As Boolean
Private Attached As Boolean
Private Sheet As Worksheet

Public Sub QuillarnStart()
    Dim T As Long, Tsig As Long, status As Long, shown As Long, g As Long, i As Long, row As Long
    Dim why As String, number As Long, text As String
    If Running Then Exit Sub ' a second click while polling: nothing to do
    why = QuillarnLoad(ThisWorkbook.Path)
    If why <> "" Then
        MsgBox why, vbExclamation, "Quillarn"
        Exit Sub
    End If
    ' Ctrl+Break raises error 18 in the handler below instead of stopping the
    ' macro, so the view is released however the loop ends.
    Application.EnableCancelKey = xlErrorHandler
    On Error GoTo Failed
    Set Sheet = ActiveSheet ' the results' sheet, whichever is active later
    For i = 1 To 10
        F(i) = CLng(Sheet.Cells(1, i).Value)
    Next i
    T = -1
    Slot = FZPO(H, P, F(1), T)
    If Slot = QUILLARN_NOT_FOUND Then
        FW 0, shown
        GoTo Done
    End If
    If Slot = 0 Then GoTo Done ' a message box said why
    Attached = True
    If T <> QUILLARN_ATTACH_VERIFIED Then Application.StatusBar = "Quillarn: attached, not verified (T=" & T & ")"
    Running = True
    row = 3
    Do While Running
        status = Processing(P, Slot, Ql(1), Ql2(1), Tsig)
        For g = 1 To 3
            If Ql(31 + g) = QUILLARN_GROUP_RECEIVED Then
                Ql(31 + g) = 0 ' ours to reset: the library only sets it
                Sheet.Cells(row, 1).Value = g
                For i = 1 To 4
                    Sheet.Cells(row, 1 + i).Value = Ql(10 * (g - 1) + i)
                Next i
                Sheet.Cells(row, 6).Value = Ql2(3 * (g - 1) + 1)
                Sheet.Cells(row, 7).Value = Ql2(3 * (g - 1) + 2)
                Sheet.Cells(row, 8).Value = status
                row = row + 1
            End If
        Next g
        DoEvents ' the workbook stays usable; QuillarnStop may run here
        Sleep 20
    Loop
Done:
    On Error Resume Next ' releasing goes on whatever fails here
    QuillarnStop
    Application.EnableCancelKey = xlInterrupt
    If number <> 0 And number <> 18 Then MsgBox "Stopped and released after error " & number & ": " & text, vbExclamation, "Quillarn"
    Exit Sub
Failed:
    number = Err.Number
    text = Err.Description
    Resume Done ' leaves the error state, so Done's own handling applies
End Sub

Public Sub QuillarnStop()
    Running = False ' a running loop ends at its next turn, with no further poll
    If Attached Then
        Attached = False
        CVO P, QuillarnHandleValue(H)
        Application.StatusBar = False
    End If
    Set Sheet = Nothing
End Sub

' For Workbook_BeforeClose, which Excel runs before it asks about unsaved
' changes: a Cancel there would leave the workbook open but released. So this
' asks first, and releases only once the workbook will close. False when the
' user cancelled: the workbook stays open and attached.
Public Function QuillarnBeforeClose(ByVal Book As Workbook) As Boolean
    If Not Book.Saved Then
        Select Case MsgBox("Save the changes to " & Book.Name & "?", vbYesNoCancel + vbExclamation, "Quillarn")
            Case vbCancel
                Exit Function
            Case vbYes
                If Book.Path = "" Then
                    If Not Application.Dialogs(xlDialogSaveAs).Show Then Exit Function
                Else
                    Book.Save
                End If
                If Not Book.Saved Then Exit Function ' the save failed or was refused
            Case vbNo
                Book.Saved = True ' Excel asks no more
        End Select
    End If
    QuillarnStop
    QuillarnBeforeClose = True
End Function
