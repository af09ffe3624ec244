// ibNumberRunTest.cpp: the kernel's integers answer as Smalltalk-80 does, checked against exact answers computed in Python.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/runProgram.h"

namespace {

// The text of a file, or empty when it cannot be read.
std::string readText(const char* path) {
    // Binary mode keeps the bytes as they are. If the file cannot be opened, nothing is inserted
    // and the text stays empty, which the caller notices when it finds no case count.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The line of the program that checks case index, to show what went wrong.
std::string caseLine(const std::string& program, unsigned index) {
    // The word after the number is part of the key so that case 12 does not match the line of case
    // 123, and the text before it keeps 12 from matching 112.
    std::string key = "check: " + std::to_string(index) + " value:";
    size_t at = program.find(key);
    // Without this return the substr below would start at npos and throw, hiding the failure that
    // was being described.
    if (at == std::string::npos) return "(case " + std::to_string(index) + " not found)";
    size_t end = program.find('\n', at);
    // The newline itself is left out. A last line without one runs to the end of the program.
    return program.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

// Every generated expression answers its exact value, normalised (the answer's class is checked too).
TEST(NumberRun, SeededExpressionsAnswerAsSmalltalk80) {
    std::string program = readText(IB_NUMBER_PROGRAM);
    size_t at = program.find("Cases: ");
    // This has to stop the test: with at equal to npos, at + 7 would wrap round to 6 and a number
    // would be looked for in unrelated text.
    ASSERT_NE(at, std::string::npos) << "no generated program at " << IB_NUMBER_PROGRAM;
    // The label "Cases: " is seven characters long, and stoul reads the digits after it and stops
    // at the first character that is no digit.
    unsigned cases = static_cast<unsigned>(std::stoul(program.substr(at + 7)));
    DWORD status = 0;
    std::string output;
    ASSERT_TRUE(runProgram(program, "NumberCheck", "run", &status, &output));
    // Success is reported as the number of cases, not as 0, so a program that ends early with
    // status 0 is not taken for a pass.
    if (status == cases) return;
    const char* what[] = {"", "wrong answer", "primitive failed", "error", "message not understood"};
    // A failing status is the kind times 100000 plus the case index: 200017 means that the
    // primitive failed in case 17. Case indexes must therefore stay below 100000, or they would
    // run into the kind. A status below 100000 has kind 0 and is printed as a plain status.
    unsigned kind = status / 100000;
    ADD_FAILURE() << (kind >= 1 && kind <= 4 ? what[kind] : "status") << " " << status << ": "
                  << caseLine(program, status % 100000) << "\n" << output;
}

// Every expression is a method of its own because an error ends the program, so one run can show
// only one of them. The small methods use receivers such as 5, and the large ones 2 raisedTo: 40,
// which lies beyond the SmallInteger limit of 2^29 - 1, so both integer representations meet a
// zero divisor in all five operations. In the chunk format a ! ends each method and the closing !
// ! ends the category.
const char* const kDivisionSource = R"ST(Object subclass: #Divisions
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Divisions class methodsFor: 'dividing by zero'!
smallFloored ^5 // 0!
smallModulo ^-5 \\ 0!
smallQuo ^5 quo: 0!
smallRem ^5 rem: 0!
smallExact ^6 / 0!
largeFloored ^(2 raisedTo: 40) negated // 0!
largeModulo ^(2 raisedTo: 40) \\ 0!
largeQuo ^(2 raisedTo: 40) quo: 0!
largeRem ^(2 raisedTo: 40) negated rem: 0!
largeExact ^(2 raisedTo: 40) / 0!
double ^1.5d / 0!
bitAndOfNonInteger ^5 bitAnd: 1.5d!
gcdWithZero ^12 gcd: 0! !
)ST";

// Division by zero ends the program with the kernel's error status instead of answering.
TEST(NumberRun, DivisionByZeroIsAnError) {
    // The numbers are exit statuses. Two rows are not divisions: bitAnd: with a Float argument
    // must end in the same error, while gcd: with 0 is well defined and answers the other operand,
    // 12. That last row also shows that a zero argument alone does not cause the error status.
    expectPrograms(kDivisionSource, "Divisions",
                   {{"smallFloored", 255}, {"smallModulo", 255}, {"smallQuo", 255}, {"smallRem", 255},
                    {"smallExact", 255}, {"largeFloored", 255}, {"largeModulo", 255}, {"largeQuo", 255},
                    {"largeRem", 255}, {"largeExact", 255}, {"double", 255}, {"bitAndOfNonInteger", 255},
                    {"gcdWithZero", 12}});
}

// Scaling by a power of two into and across the range below the normal numbers rounds once, as
// IEEE scaling does: each case (an integer receiver made exact, the power, the answer's bytes) was
// computed with Python's math.ldexp. The program answers 5, or 100 + the first wrong case.
const char* const kScalingSource = R"ST(Object subclass: #Scaling
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Float methodsFor: 't'!
scaledBy: anInteger
	<primitive: 54>
	^nil! !
!Scaling class methodsFor: 't'!
check: cases by: aBlock
	cases doWithIndex: [:c :i | | r |
		r := aBlock value: (c at: 1) value: (c at: 2).
		r basicSize = (c at: 3) size ifFalse: [^100 + i].
		1 to: r basicSize do: [:k | (r basicAt: k) = ((c at: 3) at: k) ifFalse: [^100 + i]]].
	^5!
doubles
	^self check: #(
		#(2209 -1088 #[0 0 0 0 0 0 0 0]) #(2209 -1087 #[0 0 0 0 0 0 0 0]) #(2209 -1086 #[1 0 0 0 0 0 0 0])
		#(2209 -1085 #[1 0 0 0 0 0 0 0]) #(2209 -1084 #[2 0 0 0 0 0 0 0]) #(2209 -1075 #[80 4 0 0 0 0 0 0])
		#(2209 -1074 #[161 8 0 0 0 0 0 0]) #(2209 -1073 #[66 17 0 0 0 0 0 0]) #(2209 -1035 #[0 0 0 0 128 80
		4 0]) #(2209 -1034 #[0 0 0 0 0 161 8 0]) #(2209 -1033 #[0 0 0 0 0 66 17 0]) #(1 -1077 #[0 0 0 0 0 0
		0 0]) #(1 -1076 #[0 0 0 0 0 0 0 0]) #(1 -1075 #[0 0 0 0 0 0 0 0]) #(1 -1074 #[1 0 0 0 0 0 0 0]) #(1
		-1073 #[2 0 0 0 0 0 0 0]) #(1 -1024 #[0 0 0 0 0 0 4 0]) #(1 -1023 #[0 0 0 0 0 0 8 0]) #(1 -1022 #[0
		0 0 0 0 0 16 0]) #(3 -1078 #[0 0 0 0 0 0 0 0]) #(3 -1077 #[0 0 0 0 0 0 0 0]) #(3 -1076 #[1 0 0 0 0 0
		0 0]) #(3 -1075 #[2 0 0 0 0 0 0 0]) #(3 -1074 #[3 0 0 0 0 0 0 0]) #(3 -1073 #[6 0 0 0 0 0 0 0]) #(3
		-1025 #[0 0 0 0 0 0 6 0]) #(3 -1024 #[0 0 0 0 0 0 12 0]) #(3 -1023 #[0 0 0 0 0 0 24 0]) #(5 -1079
		#[0 0 0 0 0 0 0 0]) #(5 -1078 #[0 0 0 0 0 0 0 0]) #(5 -1077 #[1 0 0 0 0 0 0 0]) #(5 -1076 #[1 0 0 0
		0 0 0 0]) #(5 -1075 #[2 0 0 0 0 0 0 0]) #(5 -1074 #[5 0 0 0 0 0 0 0]) #(5 -1073 #[10 0 0 0 0 0 0 0])
		#(5 -1026 #[0 0 0 0 0 0 5 0]) #(5 -1025 #[0 0 0 0 0 0 10 0]) #(5 -1024 #[0 0 0 0 0 0 20 0]) #(7
		-1079 #[0 0 0 0 0 0 0 0]) #(7 -1078 #[0 0 0 0 0 0 0 0]) #(7 -1077 #[1 0 0 0 0 0 0 0]) #(7 -1076 #[2
		0 0 0 0 0 0 0]) #(7 -1075 #[4 0 0 0 0 0 0 0]) #(7 -1074 #[7 0 0 0 0 0 0 0]) #(7 -1073 #[14 0 0 0 0 0
		0 0]) #(7 -1026 #[0 0 0 0 0 0 7 0]) #(7 -1025 #[0 0 0 0 0 0 14 0]) #(7 -1024 #[0 0 0 0 0 0 28 0])
		#(11 -1080 #[0 0 0 0 0 0 0 0]) #(11 -1079 #[0 0 0 0 0 0 0 0]) #(11 -1078 #[1 0 0 0 0 0 0 0]) #(11
		-1077 #[1 0 0 0 0 0 0 0]) #(11 -1076 #[3 0 0 0 0 0 0 0]) #(11 -1075 #[6 0 0 0 0 0 0 0]) #(11 -1074
		#[11 0 0 0 0 0 0 0]) #(11 -1073 #[22 0 0 0 0 0 0 0]) #(11 -1027 #[0 0 0 0 0 128 5 0]) #(11 -1026 #[0
		0 0 0 0 0 11 0]) #(11 -1025 #[0 0 0 0 0 0 22 0]) #(255 -1084 #[0 0 0 0 0 0 0 0]) #(255 -1083 #[0 0 0
		0 0 0 0 0]) #(255 -1082 #[1 0 0 0 0 0 0 0]) #(255 -1081 #[2 0 0 0 0 0 0 0]) #(255 -1080 #[4 0 0 0 0
		0 0 0]) #(255 -1075 #[128 0 0 0 0 0 0 0]) #(255 -1074 #[255 0 0 0 0 0 0 0]) #(255 -1073 #[254 1 0 0
		0 0 0 0]) #(255 -1031 #[0 0 0 0 0 248 7 0]) #(255 -1030 #[0 0 0 0 0 240 15 0]) #(255 -1029 #[0 0 0 0
		0 224 31 0]) #(1023 -1086 #[0 0 0 0 0 0 0 0]) #(1023 -1085 #[0 0 0 0 0 0 0 0]) #(1023 -1084 #[1 0 0
		0 0 0 0 0]) #(1023 -1083 #[2 0 0 0 0 0 0 0]) #(1023 -1082 #[4 0 0 0 0 0 0 0]) #(1023 -1075 #[0 2 0 0
		0 0 0 0]) #(1023 -1074 #[255 3 0 0 0 0 0 0]) #(1023 -1073 #[254 7 0 0 0 0 0 0]) #(1023 -1033 #[0 0 0
		0 0 254 7 0]) #(1023 -1032 #[0 0 0 0 0 252 15 0]) #(1023 -1031 #[0 0 0 0 0 248 31 0]) #(536870911
		-1105 #[0 0 0 0 0 0 0 0]) #(536870911 -1104 #[0 0 0 0 0 0 0 0]) #(536870911 -1103 #[1 0 0 0 0 0 0
		0]) #(536870911 -1102 #[2 0 0 0 0 0 0 0]) #(536870911 -1101 #[4 0 0 0 0 0 0 0]) #(536870911 -1075
		#[0 0 0 16 0 0 0 0]) #(536870911 -1074 #[255 255 255 31 0 0 0 0]) #(536870911 -1073 #[254 255 255 63
		0 0 0 0]) #(536870911 -1052 #[0 0 192 255 255 255 7 0]) #(536870911 -1051 #[0 0 128 255 255 255 15
		0]) #(536870911 -1050 #[0 0 0 255 255 255 31 0]) #(4503599627370497 -1129 #[0 0 0 0 0 0 0 0])
		#(4503599627370497 -1128 #[0 0 0 0 0 0 0 0]) #(4503599627370497 -1127 #[1 0 0 0 0 0 0 0])
		#(4503599627370497 -1126 #[1 0 0 0 0 0 0 0]) #(4503599627370497 -1125 #[2 0 0 0 0 0 0 0])
		#(4503599627370497 -1076 #[0 0 0 0 0 0 4 0]) #(4503599627370497 -1075 #[0 0 0 0 0 0 8 0])
		#(4503599627370497 -1074 #[1 0 0 0 0 0 16 0]) #(4503599627370497 -1073 #[1 0 0 0 0 0 32 0])
		#(9007199254740991 -1129 #[0 0 0 0 0 0 0 0]) #(9007199254740991 -1128 #[0 0 0 0 0 0 0 0])
		#(9007199254740991 -1127 #[1 0 0 0 0 0 0 0]) #(9007199254740991 -1126 #[2 0 0 0 0 0 0 0])
		#(9007199254740991 -1125 #[4 0 0 0 0 0 0 0]) #(9007199254740991 -1076 #[0 0 0 0 0 0 8 0])
		#(9007199254740991 -1075 #[0 0 0 0 0 0 16 0]) #(9007199254740991 -1074 #[255 255 255 255 255 255 31
		0]) #(9007199254740991 -1073 #[255 255 255 255 255 255 47 0]) #(6755399441055745 -1129 #[0 0 0 0 0 0
		0 0]) #(6755399441055745 -1128 #[0 0 0 0 0 0 0 0]) #(6755399441055745 -1127 #[1 0 0 0 0 0 0 0])
		#(6755399441055745 -1126 #[2 0 0 0 0 0 0 0]) #(6755399441055745 -1125 #[3 0 0 0 0 0 0 0])
		#(6755399441055745 -1076 #[0 0 0 0 0 0 6 0]) #(6755399441055745 -1075 #[0 0 0 0 0 0 12 0])
		#(6755399441055745 -1074 #[1 0 0 0 0 0 24 0]) #(6755399441055745 -1073 #[1 0 0 0 0 0 40 0]))
		by: [:m :n | m asDouble timesTwoPower: n]!
floats
	^self check: #(
		#(2209 -163 #[0 0 0 0]) #(2209 -162 #[0 0 0 0]) #(2209 -161 #[1 0 0 0]) #(2209 -160 #[1 0 0 0])
		#(2209 -159 #[2 0 0 0]) #(2209 -150 #[80 4 0 0]) #(2209 -149 #[161 8 0 0]) #(2209 -148 #[66 17 0 0])
		#(2209 -139 #[0 132 34 0]) #(2209 -138 #[0 8 69 0]) #(2209 -137 #[0 16 138 0]) #(1 -152 #[0 0 0 0])
		#(1 -151 #[0 0 0 0]) #(1 -150 #[0 0 0 0]) #(1 -149 #[1 0 0 0]) #(1 -148 #[2 0 0 0]) #(1 -128 #[0 0
		32 0]) #(1 -127 #[0 0 64 0]) #(1 -126 #[0 0 128 0]) #(3 -153 #[0 0 0 0]) #(3 -152 #[0 0 0 0]) #(3
		-151 #[1 0 0 0]) #(3 -150 #[2 0 0 0]) #(3 -149 #[3 0 0 0]) #(3 -148 #[6 0 0 0]) #(3 -129 #[0 0 48
		0]) #(3 -128 #[0 0 96 0]) #(3 -127 #[0 0 192 0]) #(5 -154 #[0 0 0 0]) #(5 -153 #[0 0 0 0]) #(5 -152
		#[1 0 0 0]) #(5 -151 #[1 0 0 0]) #(5 -150 #[2 0 0 0]) #(5 -149 #[5 0 0 0]) #(5 -148 #[10 0 0 0]) #(5
		-130 #[0 0 40 0]) #(5 -129 #[0 0 80 0]) #(5 -128 #[0 0 160 0]) #(7 -154 #[0 0 0 0]) #(7 -153 #[0 0 0
		0]) #(7 -152 #[1 0 0 0]) #(7 -151 #[2 0 0 0]) #(7 -150 #[4 0 0 0]) #(7 -149 #[7 0 0 0]) #(7 -148
		#[14 0 0 0]) #(7 -130 #[0 0 56 0]) #(7 -129 #[0 0 112 0]) #(7 -128 #[0 0 224 0]) #(255 -159 #[0 0 0
		0]) #(255 -158 #[0 0 0 0]) #(255 -157 #[1 0 0 0]) #(255 -156 #[2 0 0 0]) #(255 -155 #[4 0 0 0])
		#(255 -150 #[128 0 0 0]) #(255 -149 #[255 0 0 0]) #(255 -148 #[254 1 0 0]) #(255 -135 #[0 192 63 0])
		#(255 -134 #[0 128 127 0]) #(255 -133 #[0 0 255 0]) #(8388609 -175 #[0 0 0 0]) #(8388609 -174 #[0 0
		0 0]) #(8388609 -173 #[1 0 0 0]) #(8388609 -172 #[1 0 0 0]) #(8388609 -171 #[2 0 0 0]) #(8388609
		-151 #[0 0 32 0]) #(8388609 -150 #[0 0 64 0]) #(8388609 -149 #[1 0 128 0]) #(8388609 -148 #[1 0 0
		1]) #(16777215 -175 #[0 0 0 0]) #(16777215 -174 #[0 0 0 0]) #(16777215 -173 #[1 0 0 0]) #(16777215
		-172 #[2 0 0 0]) #(16777215 -171 #[4 0 0 0]) #(16777215 -151 #[0 0 64 0]) #(16777215 -150 #[0 0 128
		0]) #(16777215 -149 #[255 255 255 0]) #(16777215 -148 #[255 255 127 1]) #(12582913 -175 #[0 0 0 0])
		#(12582913 -174 #[0 0 0 0]) #(12582913 -173 #[1 0 0 0]) #(12582913 -172 #[2 0 0 0]) #(12582913 -171
		#[3 0 0 0]) #(12582913 -151 #[0 0 48 0]) #(12582913 -150 #[0 0 96 0]) #(12582913 -149 #[1 0 192 0])
		#(12582913 -148 #[1 0 64 1]))
		by: [:m :n | m asFloat scaledBy: n]! !
)ST";

// Near the bottom of the range the answer is a whole number of smallest units, 2^-1074 for a
// Double and 2^-149 for a Float. 1 scaled by -1075 is half a unit, a tie that goes to the even 0,
// and 3 scaled by -1075 is 1.5 units and goes to 2. 4503599627370497 is 2^52 + 1, so by -1127 it
// is just above half a unit and must give 1; rounding it first to fewer bits would make it an
// exact half and then 0.
TEST(NumberRun, ScalingBelowTheNormalRangeRoundsOnce) {
    // The doubles go through timesTwoPower:, the floats through the program's own scaledBy: over
    // primitive 54. The check compares the size before the bytes, so an answer of another width
    // gives 100 + i and no index error. Status 5 cannot be confused with such a number, nor with a
    // plain 0. The three modes must agree; 0x10 switches the inline primitives off.
    for (const char* mode : {"", "-o 0x10 ", "-o 31s "})
        expectPrograms(kScalingSource, "Scaling", {{"doubles", 5}, {"floats", 5}}, mode);
}

// A Double's printString is the shortest text that reads back, and where two such texts are
// equally near the value it takes the one with the even last digit, as Python's repr does: each
// case (the Double's bytes, the text) comes from Python's repr in the kernel's notation. The
// program answers 5, or 100 + the first wrong case.
const char* const kPrintSource = R"ST(Object subclass: #Printing
	instanceVariableNames: ''
	classVariableNames: ''
	package: 'T'!
!Printing class methodsFor: 't'!
doubles
	#(
		#(#[0 0 0 0 0 0 96 62] '2.9802322387695312d-8') #(#[0 0 0 0 0 0 164 62] '5.960464477539062d-7')
		#(#[0 0 0 0 0 0 178 62] '1.0728836059570312d-6') #(#[0 0 0 0 0 0 193 62] '2.0265579223632812d-6')
		#(#[0 0 0 0 0 0 201 62] '2.9802322387695312d-6') #(#[113 187 227 150 47 229 17 67]
		'1259266790452956.2d') #(#[8 126 137 91 203 235 208 66] '74419660531192.12d') #(#[253 204 186 153
		187 46 30 67] '2123908143559487.2d') #(#[49 175 166 172 253 113 19 67] '1368339723693004.2d') #(#[74
		18 172 186 55 218 3 67] '698494680924745.2d') #(#[144 201 118 73 14 181 178 66]
		'20568838076105.562d') #(#[168 160 114 71 181 230 223 66] '140302977190530.62d') #(#[121 120 12 199
		171 106 30 67] '2140383828188702.2d') #(#[196 252 12 60 206 241 227 66] '175434144704486.12d')
		#(#[125 183 52 64 104 124 21 67] '1511940426640863.2d') #(#[234 87 252 18 135 121 8 67]
		'861127560891133.2d') #(#[136 118 207 212 42 185 219 66] '121928405958106.12d') #(#[189 1 230 89 87
		250 25 67] '1828031873777775.2d') #(#[249 33 11 213 81 230 28 195] '-2033634622228606.2d') #(#[154
		153 153 153 153 153 185 63] '0.1d') #(#[246 74 225 199 2 45 181 68] '1.0d23') #(#[1 0 0 0 0 0 0 0]
		'5.0d-324') #(#[3 0 0 0 0 0 0 0] '1.5d-323') #(#[201 118 190 159 12 36 254 64] '123456.789d'))
		doWithIndex: [:c :i | | d |
			d := Double basicNew: 8.
			1 to: 8 do: [:k | d basicAt: k put: ((c at: 1) at: k)].
			d printString = (c at: 2) ifFalse: [^100 + i]].
	^5! !
)ST";

TEST(NumberRun, PrintStringTakesTheEvenDigitBetweenTwoShortestTexts) {
    // The program fills each Double byte by byte, lowest byte first, instead of writing it as a
    // literal. The expected text is then compared with exactly the intended value, and a mistake
    // in reading Double literals could neither cause nor hide a failure here.
    for (const char* mode : {"", "-o 0x10 ", "-o 31s "}) expectPrograms(kPrintSource, "Printing", {{"doubles", 5}}, mode);
}

}  // namespace
