// vq_empty: a program that ends at once; the floor of a process start.
int main() { return 0; }
