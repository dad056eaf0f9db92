// SPDX-License-Identifier: GPL-2.0-or-later
// The cheapest run there is: a static program that starts and ends. bench/run builds it with
// -static as the floor of starting a process.
int main() {
  return 0;
}
