"""Vocal.downsampleWav in plain Python (wave and audioop)."""
import os
import warnings
import wave

with warnings.catch_warnings():
    warnings.simplefilter("ignore", DeprecationWarning)
    import audioop


def downsampleWav(src, dst, inrate=48000, outrate=16000, inchannels=1, outchannels=1):
    if not os.path.exists(src):
        print("没有旧音频文件")
        return False
    if not os.path.exists(os.path.dirname(dst)):
        os.makedirs(os.path.dirname(dst))
    try:
        s_read = wave.open(src, "rb")
        params = s_read.getparams()
        nchannels, sampwidth, framerate, nframes = params[:4]
        s_write = wave.open(dst, "wb")
    except BaseException:
        print("打开旧音频文件失败")
        return False
    n_frames = s_read.getnframes()
    data = s_read.readframes(n_frames)
    try:
        converted = audioop.ratecv(data, 2, inchannels, inrate, outrate, None)
        if outchannels == 1 and inchannels != 1:
            converted = audioop.tomono(converted[0], 2, 1, 0)
            frames = converted
        else:
            frames = converted[0]
    except BaseException:
        print("转换格式失败")
        return False
    try:
        s_write.setparams((outchannels, 2, outrate, 0, "NONE", "Uncompressed"))
        s_write.writeframes(frames)
    except Exception as e:
        print(e)
        print("保存新音频失败")
        return False
    try:
        s_read.close()
        s_write.close()
    except BaseException:
        print("无法关闭音频文件")
        return False
    return True
