// SPDX-License-Identifier: Apache-2.0
/* The program that the program-start cases start: it only exits. */
int main(void) {
    return 0;
}
