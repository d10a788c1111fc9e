Attribute VB_Name = "QuillarnSelfTest"
' Checks this module's declarations against the declaration probe: start
' quillarn-companion --scenario probe.scenario, then run QuillarnProbe. After
' each of the four probe groups every element of Ql, Ql2 and Tsig is compared
' with the probe table; every one that differs is listed (Immediate window and a box).
Option Explicit

Private Declare PtrSafe Sub Sleep Lib "kernel32" (ByVal dwMilliseconds As Long)

Public Sub QuillarnProbe()
    Dim F(1 To 11) As Long
    Dim Ql(1 To 37) As Long
    Dim Ql2(1 To 10) As Double
    Dim WantQl(1 To 37) As Long
    Dim WantQl2(1 To 10) As Double
    ' Probe groups: group, four integers, two hundredths, two info words, status.
    Dim Probe As Variant
    Probe = Array( _
        Array(1, 101, 102, 103, 104, 10101, 10202, 135, 136, 24), _
        Array(2, 211, 212, 213, 214, 20404, 20505, 235, 236, 24), _
        Array(3, 321, 322, 323, 324, 30707, 30808, 335, 336, 24), _
        Array(1, 401, 402, 403, 404, 40101, 40202, 435, 436, -3))
    Dim H As Long, T As Long, Tsig As Long, WantTsig As Long, status As Long, shown As Long
#If Win64 Then
    Dim P As LongLong, Slot As LongLong
#Else
    Dim P As Currency, Slot As Currency ' 32-bit Office: QuillarnLoad refuses before any call
#End If
    Dim started As Date
    Dim k As Long, g As Long, i As Long, got As Long, report As String

    report = QuillarnLoad(ThisWorkbook.Path)
    If report <> "" Then
        MsgBox report, vbExclamation, "Quillarn probe"
        Exit Sub
    End If
    T = -1
    Slot = FZPO(H, P, F(1), T)
    If Slot = QUILLARN_NOT_FOUND Then
        MsgBox "The companion is not running: start quillarn-companion --scenario probe.scenario", vbExclamation, "Quillarn probe"
        Exit Sub
    End If
    If Slot = 0 Then Exit Sub
    started = Now
    k = 0
    Do While k <= UBound(Probe) And Now < started + TimeSerial(0, 0, 20)
        status = Processing(P, Slot, Ql(1), Ql2(1), Tsig)
        got = 0
        For g = 1 To 3
            If Ql(31 + g) = QUILLARN_GROUP_RECEIVED Then got = g
        Next g
        If got <> 0 Then
            g = Probe(k)(0)
            For i = 1 To 4
                WantQl(10 * (g - 1) + i) = Probe(k)(i)
            Next i
            WantQl2(3 * (g - 1) + 1) = Probe(k)(5) / 100
            WantQl2(3 * (g - 1) + 2) = Probe(k)(6) / 100
            WantQl(35) = Probe(k)(7)
            WantQl(36) = Probe(k)(8)
            WantQl(31 + g) = QUILLARN_GROUP_RECEIVED
            If Probe(k)(9) = 24 Then
                WantQl(37) = QUILLARN_STATUS_24
                WantTsig = 1
            Else
                WantQl(37) = Probe(k)(9) And 1
                WantTsig = (Probe(k)(9) And &HFFFFFFFE) \ 2 And &H7FFFFFFF ' unsigned shift
            End If
            For i = 1 To 37
                If Ql(i) <> WantQl(i) Then report = report & "probe group " & (k + 1) & ": Ql(" & i & ") = " & Ql(i) & ", want " & WantQl(i) & vbCrLf
            Next i
            For i = 1 To 10
                If Ql2(i) <> WantQl2(i) Then report = report & "probe group " & (k + 1) & ": Ql2(" & i & ") = " & Ql2(i) & ", want " & WantQl2(i) & vbCrLf
            Next i
            If Tsig <> WantTsig Then report = report & "probe group " & (k + 1) & ": Tsig = " & Tsig & ", want " & WantTsig & vbCrLf
            Ql(31 + got) = 0 ' the host resets the marker it read
            WantQl(31 + g) = 0
            k = k + 1
        End If
        DoEvents
        Sleep 10
    Loop
    CVO P, QuillarnHandleValue(H)
    If k <= UBound(Probe) Then report = report & "only " & k & " of " & (UBound(Probe) + 1) & " probe groups came within 20 s" & vbCrLf
    If report = "" Then
        MsgBox "Every element matches the probe table.", vbInformation, "Quillarn probe"
    Else
        Debug.Print report
        MsgBox report, vbCritical, "Quillarn probe: elements that differ"
    End If
End Sub
