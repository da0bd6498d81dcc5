"""Run RKNN models on every NPU core of a Rockchip SoC from one Python process."""
