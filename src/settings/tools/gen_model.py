#!/usr/bin/env python3
"""Writes src/settings/model.ini, the compiled-in scanner model.

The fixed sections are written out verbatim; the timing, lamp and small-adapter sections are
built from the tables below so that the numbers of every mode stay in step with each other
and with the simulated scanner (see src/settings/README.md).
Usage: gen_model.py [output]  (default: model.ini next to this script's folder)
"""
import os
import sys

RES_C_FLATBED = [4800, 2400, 1200, 600, 300, 200, 100]
RES_G_FLATBED = ["4800", "2400", "1200", "600", "600T", "300", "300T", "200", "200T", "100"]
RES_C_FILM = [4800, 2400, 1200, 600, 300, 200]
RES_G_FILM = ["4800", "2400", "1200", "600", "600T", "300", "300T", "200", "200T"]
LAMP_RES = [200, 300, 600, 1200, 2400, 4800]

# Colour flatbed timing section of each resolution; grey "T" sections use their own timing.
TIMING_OF = {4800: "C4800_ICG", 2400: "C2400_ICG", 1200: "C1200_shift_ICG", 600: "C600_trad",
             300: "C300_trad", 200: "C200_trad"}
T_TIMING_OF = {"600T": "G600", "300T": "G300", "200T": "G200"}

out = []


def line(text=""):
    out.append(text)


def hexpairs(values):
    return ",".join("%02x" % v for v in values)


def reg_lines(key, pairs, per_line=10, last_joins=False):
    """A hexadecimal register list split over lines with a trailing backslash."""
    chunks = [pairs[i:i + per_line] for i in range(0, len(pairs), per_line)]
    texts = [", ".join("%02x,%02x" % p for p in chunk) for chunk in chunks]
    for i, text in enumerate(texts):
        prefix = key + "=" if i == 0 else ""
        if i < len(texts) - 1:
            line(prefix + text + ",\\")
        elif last_joins:
            line(prefix + text + "\\")  # the next line becomes part of this list
        else:
            line(prefix + text)


# ---------------------------------------------------------------- fixed sections

INIT = """[Init]
HardwareID=Vid_0000&Pid_0000&Rev_0000
Sourcex=67
UnitDpi=4800
MaxPixel=42876
ButtonCount=4;
SystemClock=48
MotorDpi=2400,2400
Motor1=motor.2
Motor2=motor.2
Motor3=motor.2
Motor4=motor.2
Motor5=motor10000.2
MotorB1=motor1.2
MotorB2=motor1.2
MotorB3=motor1.2
MotorB4=motor1.2
MotorB5=motor8.2
OneStepPPS=2000
RefMarkArea=560,0,1280,1080,16
RefMarkFlag=1
RefPosOffset_X_200=528 464 624 576 528 378 336
RefPosOffset_X_300=512 464 624 576 528 378 336
RefPosOffset_X_600=464 624 576 528 378 336
RefPosOffset_Y_600=960 864 816 480 1680 1600 800 1000 968 1200
RefPosOffset_X_1200=276 464 624 528 378 336
RefPosOffset_X_2400=272 464 624 528 378 336
RefPosOffset_X_4800=268 464 624 528 378 336
RefPosOffset_Y_1200=1096 1000 952 616 1816 1498 1413 1381 1613
RefPosOffset_TMA_X_200=400 468 324 484
RefPosOffset_TMA_X_300=376 324 484
RefPosOffset_TMA_X_600=324 324 484
RefPosOffset_TMA_Y_600=2486 2150 752
RefPosOffset_TMA_X_1200=140 324 484
RefPosOffset_TMA_X_2400=136 324 484
RefPosOffset_TMA_X_4800=132 324 484
RefPosOffset_TMA_Y_1200=2486 2150 752
SS_SleepTime=100
RefPosX=0
RefPosY=0
RefLampAPosX=0
RefLampAPosY=0
RefLampBPosX=0
RefLampBPosY=0
SaveCaliImage=1;
RefTimer=15
TemplateDetect=36000,2880,3840,1920,20
BacklightTest=0
EnableGamma=1

[PowerOn]
Regx=a2,0f,0b,09,06,10

[CCDAlign]
StartPixel=1504
Delay=0

[LampControl]
Ledx=a9,02,02
FB_LampAx=a6,40,40
FB_LampBx=a6,80,80
FB_NiCrBx=a8,02,02
TA_LampAx=a6,20,20
TA_LampBx=a6,10,10
FB_NiCrAx=a9,10,10
TA_IRx=a8,01,01
LampOffx=a6,f0,00, a8,13,12, a9,10,10

[CCDControl]
EnableCCDx=a9,04,04
FlattenTiming=aa,07,00, 1a,ff,30, 16,ff,80, 1c,e0,00, \\
6b,08,00, 70,1f,00, 71,1f,00, \\
74,03,03, 75,ff,ff, 76,ff,ff, \\
77,03,03, 78,ff,ff, 79,ff,ff, \\
7a,03,03, 7b,ff,ff, 7c,ff,ff

[MotorControl]
TA_HomeSelx=a9,08,08
TA_MotorEnablex=a8,04,00
TA_Step1x=6c,80,00, a6,08,00
TA_Step2x=6c,80,00, a6,08,08
TA_Step4x=6c,80,80, a6,08,00
TA_Step8x=6c,80,80, a6,08,08

[TmaControl]
DefTMA=0
SetSeniorx=a7,08,00
GetSeniorx=a6,08,00
SetJuniorx=6e,80,00
GetJuniorx=6c,80,00
"""

FLATBED = """[Flatbed]
Window=0,0,40800,56160
Color=4800,2400,1200,600,300,200
Gray=4800,2400,1200,600,300,200
WarmupArea=16800,0,1600,8,80
ODUpperBound=300
ShadingPos=0
WhiteShadingLine=72,4,4
LineDarkx=1400,1400,1400
LineGainx=e000,e000,e000
PixelDarkx=80,80,80
PixelGainx=f400,f200,ea00
LineDarkBx=1500,1500,1500
LineGainBx=e000,e000,e000
PixelDarkBx=f0,f0,f0
PixelGainBx=f000,f200,ea00
LineDarkABx=1500,1500,1500
LineGainABx=dd00,d000,dd00
PixelDarkABx=1a0,1a0,1a0
PixelGainABx=e900,eA00,e900
RefMarkFlag=1
"""

NEGATIVE = """[Negative]
Window=0,0,40800,56160
Color=4800,2400,1200,600,300,200
Gray=4800,2400,1200,600,300,200
WarmupArea=16800,4100,1600,8,80
ShadingPos=0
WhiteShadingLine=96,4,4
MultiExposure=100,155,260
MultiAfeGain=100,100,100
S3lMultiple=200
LineDarkx=1500,1500,1500
LineGainx=dd00,d000,dd00
PixelDarkx=300,300,300
PixelGainx=e700,e700,e500
LineDarkBx=1500,1500,1500
LineGainBx=dd00,d000,dd00
PixelDarkBx=300,300,300
PixelGainBx=e800,e900,e900
LineDarkABx=c00,c00,c00
LineGainABx=6500,7f00,6b00
PixelDarkABx=0,0,0
PixelGainABx=68c0,8740,6f00
LineDarkIRx=1100,1100,1100
LineGainIRx=B000,B000,B000
PixelDarkIRx=40,40,40
PixelGainIRx=f400,f400,f400
RefMarkFlag=0
"""

# Positive film on either adapter and negative film on the small one: the adapter lamp seen
# through clear film reaches the same white targets as the flatbed lamps on the white strip.
POSITIVE = """[{name}]
Window=0,0,40800,56160
Color=4800,2400,1200,600,300,200
Gray=4800,2400,1200,600,300,200
WarmupArea=16800,4100,1600,8,80
ShadingPos=0
WhiteShadingLine=96,4,4
LineDarkx=1500,1500,1500
LineGainx=e000,e000,e000
PixelDarkx=200,200,200
PixelGainx=f000,f000,ec00
LineDarkBx=1500,1500,1500
LineGainBx=e000,e000,e000
PixelDarkBx=200,200,200
PixelGainBx=f000,f000,ec00
LineDarkABx=1500,1500,1500
LineGainABx=dd00,d000,dd00
PixelDarkABx=1a0,1a0,1a0
PixelGainABx=e900,e900,e900
LineDarkIRx=1100,1100,1100
LineGainIRx=B000,B000,B000
PixelDarkIRx=40,40,40
PixelGainIRx=f400,f400,f400
RefMarkFlag=0
"""

# The small adapter holds the same negatives as the large one.
NEGATIVE2 = NEGATIVE.replace("[Negative]", "[Negative2]")

COMMON_REGS = [
    (0x01, 0x22), (0x02, 0x18), (0x04, 0x10), (0x05, 0x80), (0x06, 0xd0), (0x08, 0x00), (0x09, 0x00),
    (0x0a, 0x10), (0x0b, 0x49), (0x0c, 0x00), (0x0d, 0x00), (0x10, 0x00), (0x11, 0x00), (0x12, 0x00),
    (0x13, 0x00), (0x14, 0x00), (0x15, 0x00), (0x16, 0x3b), (0x17, 0x0c), (0x18, 0x10), (0x19, 0x2a),
    (0x1a, 0x04), (0x1b, 0x00), (0x1c, 0x00), (0x1d, 0x08), (0x1e, 0x10), (0x1f, 0x01), (0x20, 0x20),
    (0x21, 0x04), (0x22, 0x80), (0x23, 0x80), (0x24, 0x04), (0x25, 0x00), (0x26, 0x00), (0x27, 0x00),
    (0x2c, 0x02), (0x2d, 0x58), (0x2e, 0x80), (0x2f, 0x80), (0x30, 0x00), (0x31, 0x14), (0x32, 0x27),
    (0x33, 0xec), (0x34, 0x1c), (0x35, 0x00), (0x36, 0x40), (0x37, 0x00), (0x38, 0x55), (0x39, 0xf0),
    (0x3d, 0x00), (0x3e, 0x00), (0x3f, 0x01), (0x52, 0x01), (0x53, 0x04), (0x54, 0x07), (0x55, 0x0a),
    (0x56, 0x0d), (0x57, 0x10), (0x58, 0x1b), (0x59, 0x00), (0x5a, 0x40), (0x5e, 0x6f), (0x5f, 0x01),
    (0x67, 0x7f), (0x68, 0x7f), (0x69, 0x0c), (0x6a, 0x04), (0x6b, 0x74), (0x6c, 0x00), (0x6d, 0x00),
    (0x6e, 0xfc), (0x6f, 0x00), (0x70, 0x07), (0x71, 0x08), (0x72, 0x00), (0x73, 0x00), (0x74, 0x0f),
    (0x75, 0xff), (0x76, 0xff), (0x77, 0x0f), (0x78, 0xff), (0x79, 0xff), (0x7a, 0x0f), (0x7b, 0xff),
    (0x7c, 0xff), (0x7d, 0x00), (0x7e, 0x01), (0x7f, 0x00), (0x80, 0x00), (0x81, 0x00), (0x82, 0x00),
    (0x83, 0x00), (0x84, 0x00), (0x85, 0x00), (0x86, 0x00), (0x87, 0x00), (0x94, 0xff), (0x98, 0x03),
    (0x99, 0x30), (0x9a, 0x01), (0x9b, 0x80), (0x9d, 0x08), (0x9e, 0xc0), (0xa6, 0x00), (0xa7, 0xfe),
    (0xa8, 0x3c), (0xa9, 0x06), (0xaa, 0x00), (0xab, 0x40), (0xac, 0x00),
]

C4800_ICG_REGS = [
    (0x01, 0x32), (0x02, 0x58), (0x05, 0xc0), (0x06, 0xd0), (0x0c, 0x21), (0x16, 0x3b), (0x18, 0x10),
    (0x1a, 0x38), (0x1b, 0x10), (0x1c, 0xc2), (0x22, 0x08), (0x23, 0x08), (0x34, 0x3b), (0x38, 0x15),
    (0x39, 0x80), (0x52, 0x02), (0x53, 0x05), (0x54, 0x08), (0x55, 0x0b), (0x56, 0x0e), (0x57, 0x11),
    (0x58, 0x1b), (0x5a, 0x40), (0x67, 0xbf), (0x6c, 0x60), (0x70, 0x08), (0x71, 0x0a), (0x74, 0x0f),
    (0x75, 0xff), (0x76, 0xff), (0x77, 0x00), (0x78, 0x00), (0x79, 0x00), (0x7a, 0x00), (0x7b, 0x00),
    (0x7c, 0x00), (0x80, 0x5f), (0x9e, 0xc0), (0xa6, 0x06), (0xaa, 0x07), (0xac, 0x00),
]

# Per-timing numbers. dpi: SensorDpi; pixel: SensorPixel; black: OpticalBlack; clock: SystemClock;
# stag: Staggered; motor/motorB: Motor1,2 / MotorB1,2 (None: not set); aa: the sensor readout
# (register 0xAA bits 0-2, sim/README.md; READOUT below); dummy: register 0x34, which puts window
# pixel 0 at the same glass x in every mode; r06: pixel clock divisor code (default 0xd0: 18);
# r69: deceleration after the last line in step-time units (default: Common's 12). C600_trad runs
# the reference-mark scan (from home: 24 steps of acceleration, feed 1, 135 lines of 8 steps, four
# steps a step-time unit, one unit a step): its 28 units (112 steps) end that scan at
# 24 + 1 + 1080 + 112 = 1217, the fixed move of the reference step once the mark is stored.
TIMING = [
    dict(name="C4800_ICG", dpi=4800, pixel=42876, black=(13, 48), clock=48,
         stag=[196, 232, 204, 169, 120, 156, 128, 93, 44, 80, 52, 17], motor="motor.2", motorB="motor1.2"),
    dict(name="C4800_trad", dpi=4800, pixel=42876, black=(13, 48), clock=48,
         stag=[196, 120, 44, 232, 156, 80, 204, 128, 52, 169, 93, 17], motor="motor.2", motorB="motor1.2",
         swallow=True, aa=7, dummy=59),
    dict(name="C4800_MultiTG_ICG", dpi=4800, pixel=42876, black=(13, 48), clock=48,
         stag=[196, 120, 44, 232, 156, 80, 204, 128, 52, 169, 93, 17], motor="motor.2", motorB="motor1.2",
         aa=7, dummy=59),
    dict(name="C2400_ICG", dpi=2400, pixel=21438, black=(13, 48), clock=48,
         stag=[106, 110, 68, 72, 30, 34], motor="motor.2", motorB="motor1.2",
         aa=6, dummy=30),
    dict(name="C2400_MultiTG_ICG", dpi=2400, pixel=21438, black=(13, 48), clock=48,
         stag=[107, 111, 69, 73, 31, 35], motor="motor.2", motorB="motor1.2",
         aa=6, dummy=30),
    dict(name="C1200_shift_ICG", dpi=1200, pixel=10720, black=(7, 24), clock=48,
         stag=[51, 32, 13], motor="motor.2", motorB="motor1.2",
         aa=0, dummy=16),
    dict(name="C1200_MultiTG_ICG", dpi=1200, pixel=10720, black=(7, 24), clock=48,
         stag=[51, 32, 13], motor="motor.2", motorB="motor1.2",
         aa=0, dummy=16),
    dict(name="C600_trad", dpi=600, pixel=5389, black=(13, 24), clock=48,
         stag=[13, 7, 1], motor="motor600.2", motorB="motorB600.2",
         aa=1, dummy=16, r69=0x1c),
    dict(name="C600_MultiTG_ICG", dpi=600, pixel=5389, black=(13, 24), clock=48,
         stag=[21, 15, 9], motor=None, motorB=None,
         aa=1, dummy=16),
    dict(name="G600_trad_12P", dpi=600, pixel=5389, black=(13, 24), clock=30,
         stag=[0], motor="motor600.2", motorB="motorB600.2",
         aa=3, dummy=16, r06=0x50),
    dict(name="G600_trad", dpi=600, pixel=5389, black=(13, 24), clock=48,
         stag=[0], motor="motor.2", motorB="motorB600.2",
         aa=3, dummy=16),
    dict(name="G600", dpi=600, pixel=5389, black=(13, 24), clock=48,
         stag=[0], motor="motor.2", motorB="motorB600.2",
         aa=3, dummy=16),
    dict(name="G300", dpi=300, pixel=2695, black=(7, 11), clock=48,
         stag=[0], motor="motor300.2", motorB="motorB300.2",
         aa=4, dummy=12),
    dict(name="G200", dpi=300, pixel=2695, black=(5, 7), clock=48,
         stag=[0], motor="motor.2", motorB="motor1.2",
         aa=4, dummy=11),
    dict(name="G200_back", dpi=200, pixel=1796, black=(5, 7), clock=48,
         stag=[0], motor="motor.2", motorB="motor1.2",
         aa=5, dummy=8),
    dict(name="C300_trad", dpi=300, pixel=2695, black=(7, 11), clock=48,
         stag=[7, 4, 1], motor="motor300.2", motorB="motorB300.2",
         aa=2, dummy=12),
    dict(name="C200_trad", dpi=300, pixel=2695, black=(5, 7), clock=48,
         stag=[5, 3, 1], motor="motor.2", motorB="motor1.2",
         aa=2, dummy=11),
    dict(name="C200_trad_back", dpi=200, pixel=1796, black=(5, 7), clock=48,
         stag=[14, 12, 10], motor=None, motorB=None,
         aa=5, dummy=8),
]
ORDER = ["Common", "C4800_ICG", "C4800_trad", "C4800_MultiTG_ICG", "C2400_ICG", "C2400_MultiTG_ICG",
         "C1200_shift_ICG", "C1200_MultiTG_ICG", "C600_trad", "C600_MultiTG_ICG", "G600_trad_12P",
         "G600_trad", "G600", "G300", "G200", "G200_back", "C300_trad", "C200_trad", "C200_trad_back"]

# The sensor's readout modes (register 0xAA): hardware dpi code, half-line output, the reference
# exposure as LPERIOD and TGTIME, and the front end's starting offset and gain codes.
READOUT = {
    7: dict(r05=0xc0, half=True, lp=0x1580, tg=2, afe=(0x40, 0x60)),
    6: dict(r05=0x80, half=False, lp=0x2b00, tg=1, afe=(0x40, 0x60)),
    0: dict(r05=0x40, half=False, lp=0x2b00, tg=0, afe=(0x50, 0x58)),
    1: dict(r05=0x00, half=False, lp=0x1600, tg=0, afe=(0x60, 0x50)),
    3: dict(r05=0x00, half=False, lp=0x1600, tg=0, afe=(0x60, 0x50)),
    2: dict(r05=0x00, half=False, lp=0x0b00, tg=0, afe=(0x70, 0x48)),
    4: dict(r05=0x00, half=False, lp=0x0b00, tg=0, afe=(0x70, 0x48)),
    5: dict(r05=0x00, half=False, lp=0x0b00, tg=0, afe=(0x70, 0x48)),
}
for _t in TIMING:
    if "aa" in _t:
        _t.update({k: v for k, v in READOUT[_t["aa"]].items()})
        _t.setdefault("r06", 0xd0)

# Reference exposure (line period in pixel clocks) of each mode resolution's readout.
EREF = {4800: 22016, 2400: 22016, 1200: 11008, 600: 5632, 300: 2816, 200: 2816}


def timing_regs(t):
    """The Regx list of a timing section other than C4800_ICG."""
    lp = t["lp"]
    fine = t["dpi"] >= 2400
    return [
        (0x01, 0x32 if t["half"] else 0x22), (0x02, 0x58 if t["half"] else 0x18),
        (0x05, t["r05"]), (0x06, t["r06"]), (0x0c, 0x21 if fine else 0x01),
        (0x16, 0x3b), (0x18, 0x10), (0x1a, 0x38 if fine else 0x04), (0x1b, 0x10),
        (0x1c, 0xc0 | t["tg"]), (0x22, 0x08 if fine else 0x80),
        (0x23, 0x08 if fine else 0x80), (0x34, t["dummy"]), (0x38, lp >> 8), (0x39, lp & 0xff),
        (0x52, 0x02), (0x53, 0x05), (0x54, 0x08), (0x55, 0x0b), (0x56, 0x0e), (0x57, 0x11),
        (0x58, 0x1b), (0x5a, 0x40), (0x67, 0xbf if t["half"] else 0x7f), (0x6c, 0x60 if fine else 0x00),
        (0x70, 0x08 if fine else 0x07), (0x71, 0x0a if fine else 0x08),
        (0x80, 0x5f if t["half"] else 0x00), (0x9e, 0xc0), (0xa6, 0x06 if fine else 0x00),
        (0xaa, t["aa"]), (0xac, 0x00),
    ] + ([(0x69, t["r69"])] if "r69" in t else [])


def afe_list(offset, gain):
    return "01,23,02,24,03,1f,20,%02x,21,%02x,22,%02x,28,%02x,29,%02x,2a,%02x" % (
        offset, offset, offset, gain, gain, gain)


def write_timing(t):
    line("[%s]" % t["name"])
    line("OpticalBlack=%d,%d" % t["black"])
    line("SystemClock=%d" % t["clock"])
    line("SensorDpi=%d" % t["dpi"])
    line("SensorPixel=%d" % t["pixel"])
    stag = t["stag"]
    if len(stag) == 12:
        line("Staggered=" + ", ".join(",".join(str(v) for v in stag[i:i + 4]) for i in range(0, 12, 4)))
    else:
        line("Staggered=" + ",".join(str(v) for v in stag))
    if t["name"] == "C4800_ICG":
        line("Afex=" + afe_list(0x40, 0x60))
        reg_lines("Regx", C4800_ICG_REGS, per_line=15)
    else:
        line("Afex=" + afe_list(*t["afe"]))
        reg_lines("Regx", timing_regs(t), per_line=16, last_joins=t.get("swallow", False))
    if t["motor"]:
        line("Motor1=" + t["motor"])
        line("Motor2=" + t["motor"])
        line("MotorB1=" + t["motorB"])
        line("MotorB2=" + t["motorB"])
    line()


# ---------------------------------------------------------------- lamp sections

# Exposure of each lamp set as a multiple of the mode's reference exposure (EREF). The flatbed
# multiples are those of the fixed F_C_4800 sections; every mode keeps them, so the signal on the
# white strip, and with it the calibration targets, is the same at every resolution.
FLATBED_EXPOSURE = {"A": (0x5380 << 1) / 22016, "B": (0x7300 << 1) / 22016, "AB": 0x876a / 22016}
# The adapter lamps shine through the film: positives need a quarter more light, negatives
# (with the orange mask) more again; the infrared lamp alone is as dim as one white lamp.
FILM_FACTOR = {"P": 1.25, "N": 1.6, "P2": 1.25, "N2": 1.6}
IR_EXPOSURE = 2.0
LAMP_TIMER = [(0x98, 0x03), (0x99, 0x30), (0x9a, 0x01), (0x9b, 0x80)]


def exposure(res, multiple):
    """(LPERIOD, TGTIME) for an exposure of `multiple` reference exposures."""
    clocks = int(round(EREF[res] * multiple))
    tg = 0
    while clocks > 0xffff:
        clocks = (clocks + 1) // 2
        tg += 1
    return clocks, tg


def write_lamp(prefix, colour, res, lamp):
    line("[%s_%s_%d_%s]" % (prefix, colour, res, lamp))
    multiple = IR_EXPOSURE if lamp == "IR" else FLATBED_EXPOSURE[lamp]
    lp, tg = exposure(res, multiple * FILM_FACTOR.get(prefix, 1.0))
    pairs = [(0x38, lp >> 8), (0x39, lp & 0xff)]
    if lamp in ("A", "B"):
        pairs += LAMP_TIMER
    line("Regx=" + ",".join("%02x,%02x" % p for p in pairs))
    line("RegMaskx=1c,07,%02x" % tg)
    line()


# ---------------------------------------------------------------- small adapter modes

def small_adapter(prefix, colour, res):
    """P2_/N2_ sections: the small adapter has no lamp sections, so the mode sets its exposure."""
    name = "%s_%s_%s" % (prefix, colour, res)
    line("[%s]" % name)
    line("Include=F_%s_%s" % (colour, res))
    numeric = int(res.rstrip("T"))
    lp, tg = exposure(numeric, FLATBED_EXPOSURE["AB"] * FILM_FACTOR[prefix])
    line("Regx=38,%02x,39,%02x" % (lp >> 8, lp & 0xff))
    line("RegMaskx=1c,07,%02x" % tg)
    gain = 0x58 if prefix == "P2" else 0x68
    line("Afex=28,%02x,29,%02x,2a,%02x" % (gain, gain, gain))
    if numeric in (600, 300):
        line("Motor1=motor.2")
        line("Motor2=motor.2")
    if prefix == "N2" and colour == "C" and numeric in (4800, 2400, 1200):
        line("PixelGainx=e800,e900,e900")
    if name == "N2_G_200T":
        line("SystemClock=48")
    line()


def main():
    target = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "model.ini")
    out.extend(INIT.rstrip("\n").split("\n"))
    line()

    line(FLATBED.rstrip("\n"))
    line()
    for res in RES_C_FLATBED:
        line("[F_C_%d]" % res)
        line("Include=F_C_200" if res == 100 else "Include=Common," + TIMING_OF[res])
        line()
    for res in RES_G_FLATBED:
        line("[F_G_%s]" % res)
        if res in T_TIMING_OF:
            line("Include=Common," + T_TIMING_OF[res])
        else:
            line("Include=F_C_" + res)
            line("RegMaskx=04,0c,08")
        line()

    for src, text in (("P", POSITIVE.format(name="Positive")), ("N", NEGATIVE),
                      ("P2", POSITIVE.format(name="Positive2")), ("N2", NEGATIVE2)):
        line(text.rstrip("\n"))
        line()
        for colour, resolutions in (("C", [str(r) for r in RES_C_FILM]), ("G", RES_G_FILM)):
            for res in resolutions:
                if src in ("P", "N"):
                    line("[%s_%s_%s]" % (src, colour, res))
                    line("Include=F_%s_%s" % (colour, res))
                    line()
                else:
                    small_adapter(src, colour, res)

    line("[Common]")
    line("SensorDpi=1200")
    line("SystemClock=48")
    line("DataRate=800,9000")
    line("DarkShadingLine=120,4,4")
    line("ShadingShift=2")
    line("Afex=" + afe_list(0x80, 0x4b))
    reg_lines("Regx", COMMON_REGS, per_line=11)
    line("RegMaskx=03,F0,90")
    line()
    by_name = {t["name"]: t for t in TIMING}
    for name in ORDER[1:]:
        write_timing(by_name[name])

    line("[RAW]")
    for key, value in (("OffsetR", 0), ("OffsetG", 0), ("OffsetB", 0), ("GainR", 100), ("GainG", 100),
                       ("GainB", 100)):
        line("%s=%d" % (key, value))
    line()
    line("[Dual]")
    line("IsDualScan=0")
    line("ScanCount=0")
    line()

    for prefix in ("F", "P", "N"):
        for colour in ("C", "G"):
            for res in LAMP_RES:
                lamps = ["A", "B", "AB"]
                if (prefix, colour) in (("P", "C"), ("P", "G"), ("N", "G")):
                    lamps.append("IR")
                for lamp in lamps:
                    if prefix == "F" and colour == "C" and res == 4800:
                        write_fixed_4800(lamp)
                    else:
                        write_lamp(prefix, colour, res, lamp)

    while out and out[-1] == "":
        out.pop()
    with open(target, "w", newline="\n") as f:
        f.write("\n".join(out) + "\n")


def write_fixed_4800(lamp):
    line("[F_C_4800_%s]" % lamp)
    if lamp == "A":
        line("Regx=38,53,39,80,98,03,99,30,9a,01,9b,80")
        line("RegMaskx=1c,07,01")
    elif lamp == "B":
        line("Regx=38,73,39,00,98,03,99,30,9a,01,9b,80")
        line("RegMaskx=1c,07,01")
    else:
        line("Regx=38,87,39,6a")
        line("RegMaskx=1c,07,00")
    line()


if __name__ == "__main__":
    main()
