// PLACEHOLDER: quorin-ctl is not built yet.
int main() { return 3; }
