// The precompiled headers build with this empty file.
