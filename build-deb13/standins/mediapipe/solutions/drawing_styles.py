"""Landmark drawing styles: present for scripts that name them."""
