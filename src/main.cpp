// Entry point of a velto-websocket node.
int main() { return 0; }
