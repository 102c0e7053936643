// mqi_child_helper.cpp -- placeholder child for the multi-process tests.
int main() { return 0; }
