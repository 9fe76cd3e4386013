/*
 * The smallest program there is: cross-built for macOS, it stands in for
 * the executables of an application that is not ours (Ravlo.app's own) and
 * for builds made wrong on purpose, so that the release checks judge real
 * Mach-O files.
 */
int
main(void)
{
	return 0;
}
