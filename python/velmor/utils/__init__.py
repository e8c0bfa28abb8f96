"""Small utilities of the stand-in host."""
