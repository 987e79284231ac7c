// Does nothing: what it costs to start and end a process built like cmpcpy.
int main(void)
{
	return 0;
}
