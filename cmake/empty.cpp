// taloma_core needs one source of its own; the modules add the rest.
